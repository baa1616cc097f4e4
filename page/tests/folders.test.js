// Which folders can be watched, and what the page does when one vanishes.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {describe, it} = require('node:test');
const {usePage, visible, hidden, eventually, refocus, addFolder} = require('./harness');

async function tryToAdd(page, world, folderPath) {
  world.chooseFolder(folderPath);
  await page.getByRole('button', {name: 'Add folder', exact: true}).click();
}

describe('adding folders', () => {
  const t = usePage();

  it('refuses the root, the home folder, the system’s and Quillmere’s own folders, saying why and what fits', async () => {
    const {page, world} = t;
    const home = world.home;
    // Where quillmere-bridge keeps its own: ~/Library on macOS, the XDG base
    // directories on Linux, with the advice that fits each place.
    const own = process.platform === 'darwin' ? [
      {dir: 'Library', message: 'it holds the settings and data of your apps, Quillmere’s own among them. ' +
                                'Choose one folder inside it, such as Caches.'},
      {dir: 'Library/Application Support',
       message: 'it holds Quillmere’s own settings. Choose one folder inside it other than Quillmere’s.'},
      {dir: 'Library/Application Support/Quillmere',
       message: 'Quillmere keeps its own settings there. Quillmere never cleans its own folder.'},
      {dir: 'Library/LaunchAgents',
       message: 'it holds Quillmere’s background agent. Quillmere does not clean the folder of background agents.'},
    ] : [
      {dir: '.local/share',
       message: 'it holds Quillmere’s own settings. Choose one folder inside it other than Quillmere’s.'},
      {dir: '.local/share/Quillmere',
       message: 'Quillmere keeps its own settings there. Quillmere never cleans its own folder.'},
      {dir: '.local/state/Quillmere', message: 'Quillmere keeps its logs there. Quillmere never cleans its own folder.'},
      {dir: '.config/systemd/user',
       message: 'it holds Quillmere’s background agent. Quillmere does not clean the folder of background agents.'},
      {dir: '.config/autostart',
       message: 'it holds the programs that start when you log in, Quillmere’s background agent among them. ' +
                'Quillmere does not clean the folder of programs started at login.'},
      {dir: '.config',
       message: 'it holds Quillmere’s background agent. Choose one folder inside it other than “autostart” and “systemd”.'},
    ];
    for (const {dir} of own) fs.mkdirSync(path.join(home, dir), {recursive: true});
    fs.symlinkSync(home, path.join(world.disk, 'my home'));
    // Each refusal says why and what fits instead, as the back end words it.
    const cases = [
      {folder: '/', message: '“/” was not added: it holds the whole system and everyone’s files. ' +
                             'Choose a folder of your own, such as Downloads.'},
      {folder: home, message: '“home” was not added: it is your home folder, which holds all your files. ' +
                              'Choose a folder inside it, such as Downloads.'},
      {folder: path.join(world.disk, 'my home'), message: '“my home” was not added: it is your home folder'},
      {folder: world.root, message: 'it holds your home folder. Choose a folder inside your home folder, such as Downloads.'},
      ...own.map(({dir, message}) => ({folder: path.join(home, dir), message})),
      {folder: '/usr/share', message: '“share” was not added: it belongs to the system. ' +
                                      'Quillmere cleans only your own folders.'},
    ];
    await visible(page.getByRole('heading', {name: 'Keep your folders tidy'}));
    for (const c of cases) {
      await tryToAdd(page, world, c.folder);
      const alert = page.getByRole('alert').filter({hasText: c.message});
      await visible(alert);
      await alert.getByRole('button', {name: 'Dismiss'}).click();
      await hidden(alert);
    }
    assert.equal(world.callsOf('save_state_if_unchanged').length, 0);
    assert.equal(fs.existsSync(world.stateFile), false);
    await visible(page.getByRole('heading', {name: 'Keep your folders tidy'}));
  });

  it('accepts only a folder that exists', async () => {
    const {page, world} = t;
    const typed = path.join(world.disk, 'Downlaods');
    await tryToAdd(page, world, typed);
    await visible(page.getByRole('alert').getByText(`“Downlaods” was not added: there is no folder at ${typed}.`));
    world.file('notes.txt');
    await tryToAdd(page, world, path.join(world.disk, 'notes.txt'));
    await visible(page.getByRole('alert').getByText(/“notes.txt” was not added: there is no folder/));
    assert.equal(world.callsOf('save_state_if_unchanged').length, 0);
  });

  it('warns before a folder that holds a watched folder, and adds it only when asked', async () => {
    const {page, world} = t;
    const build = world.folder('Projects/app/build');
    await addFolder(page, world, build);

    await tryToAdd(page, world, world.folder('Projects'));
    const dialog = page.getByRole('dialog', {name: '“Projects” holds a folder you already watch'});
    await visible(dialog.getByText(build));
    await dialog.getByRole('button', {name: 'Cancel'}).click();
    await hidden(dialog);
    assert.deepEqual(world.readState().folders.map((f) => f.path), [build]);

    await tryToAdd(page, world, world.folder('Projects'));
    await dialog.getByRole('button', {name: 'Add anyway'}).click();
    await visible(page.getByRole('heading', {level: 1, name: 'Projects'}));
    assert.deepEqual(world.readState().folders.map((f) => f.path), [build, world.folder('Projects')]);
  });

  it('warns before a folder inside a watched folder, and adds it only when asked', async () => {
    const {page, world} = t;
    const downloads = world.folder('Downloads');
    await addFolder(page, world, downloads);
    const inner = world.folder('Downloads/Keep');

    await tryToAdd(page, world, inner);
    const dialog = page.getByRole('dialog', {name: '“Keep” lies inside a folder you already watch'});
    await visible(dialog.getByText(downloads));
    await visible(dialog.getByText('Neither folder is ever deleted as a whole.'));
    await dialog.getByRole('button', {name: 'Cancel'}).click();
    await hidden(dialog);
    assert.deepEqual(world.readState().folders.map((f) => f.path), [downloads]);

    await tryToAdd(page, world, inner);
    await dialog.getByRole('button', {name: 'Add anyway'}).click();
    await visible(page.getByRole('heading', {level: 1, name: 'Keep'}));
    assert.deepEqual(world.readState().folders.map((f) => f.path), [downloads, inner]);
  });
});

describe('a home folder watched before it was refused', () => {
  // The folder of the home folder that holds Quillmere's state folder.
  const holder = process.platform === 'darwin' ? 'Library' : '.local';
  const t = usePage({
    state: (world) => {
      const folder = `${world.home}/${holder}`;
      fs.mkdirSync(folder, {recursive: true});
      return {
        folders: [{path: world.home, rules: ['Old'], backgroundActive: false}],
        rules: [{name: 'Old', action: 'confirm_delete'}],
        currentFolderPath: world.home,
        latestResults: [{folderPath: world.home, shown: false, timestamp: '2025-06-12 10:30:02',
                         results: [{path: folder, name: holder, type: 'folder', rule: 'Old',
                                    action: 'confirm_delete', status: 'pending'}]}],
      };
    },
  });

  it('is not run, and Quillmere’s own folder is never offered for deletion', async () => {
    const {page} = t;
    await visible(page.getByRole('region', {name: 'Quillmere does not clean this folder'})
                      .getByText('It is your home folder, which holds all your files. ' +
                                 'Choose a folder inside it, such as Downloads.'));
    assert.equal(await page.getByRole('button', {name: 'Run now'}).isDisabled(), true);
    await page.getByRole('button', {name: /^Report of/}).click();
    const report = page.getByRole('table', {name: /^Report of/});
    await visible(report.getByText('Quillmere’s own files are never offered for deletion'));
    assert.equal(await page.getByRole('checkbox', {name: `Select ${holder}`}).count(), 0);
    assert.equal(await page.getByRole('table', {name: 'Entries waiting for you'}).count(), 0);
    assert.equal(await page.getByRole('button', {name: /^home/}).getByText(/waiting/).count(), 0);
  });
});

describe('a watched folder that cannot be found', () => {
  const t = usePage({
    state: (world) => ({
      folders: [{path: world.folder('Downloads'), rules: []}, {path: world.folder('Scratch'), rules: ['Old']},
                {path: world.folder('Music'), rules: []}],
      rules: [{name: 'Old', action: 'list'}],
      currentFolderPath: world.folder('Scratch'),
      latestResults: [],
    }),
  });

  it('stays in the list, marked, with its rules, and runs skip it until it is back', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {level: 1, name: 'Scratch'}));
    const before = world.readState();
    fs.rmSync(world.folder('Scratch'), {recursive: true});
    await refocus(page);
    const item = page.getByRole('button', {name: /^Scratch/});
    await visible(item.getByText('Not found'));
    await visible(page.getByRole('heading', {level: 1, name: 'Scratch'}));
    const notice = page.getByRole('region', {name: 'This folder was not found'});
    await visible(notice.getByText(`No folder is at ${world.disk}/Scratch now`, {exact: false}));
    await visible(page.getByRole('button', {name: 'Run now', disabled: true}));
    await visible(page.getByText('This folder was not found.', {exact: true}));
    assert.equal(await page.getByRole('checkbox', {name: 'Old'}).isChecked(), true);
    assert.equal(await page.getByRole('alert').count(), 0, 'nothing says it left the list');
    assert.deepEqual(world.readState(), before, 'the list on disk keeps it');

    world.folder('Scratch');
    await refocus(page);
    await hidden(item.getByText('Not found'));
    await visible(page.getByRole('button', {name: 'Run now', disabled: false}));
  });

  it('is kept when it vanished while the window was closed, and goes when the user removes it', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {level: 1, name: 'Scratch'}));
    fs.rmSync(world.folder('Music'), {recursive: true});
    await page.reload();
    const item = page.getByRole('button', {name: /^Music/});
    await visible(item.getByText('Not found'));
    await visible(page.getByRole('heading', {level: 1, name: 'Scratch'}));
    await item.click();
    await visible(page.getByRole('region', {name: 'This folder was not found'}));
    await page.getByRole('button', {name: 'Remove folder…'}).click();
    await page.getByRole('dialog').getByRole('button', {name: 'Remove folder'}).click();
    await hidden(page.getByRole('button', {name: /^Music/}));
    await eventually(() => assert.deepEqual(world.readState().folders.map((f) => path.basename(f.path)),
                                            ['Downloads', 'Scratch']));
  });
});
