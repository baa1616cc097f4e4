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
    for (const dir of ['Library/Application Support/Quillmere', 'Library/LaunchAgents']) {
      fs.mkdirSync(path.join(home, dir), {recursive: true});
    }
    fs.symlinkSync(home, path.join(world.disk, 'my home'));
    // Each refusal says why and what fits instead, as the back end words it.
    const cases = [
      {folder: '/', message: '“/” was not added: it holds the whole system and everyone’s files. ' +
                             'Choose a folder of your own, such as Downloads.'},
      {folder: home, message: '“home” was not added: it is your home folder, which holds all your files. ' +
                              'Choose a folder inside it, such as Downloads.'},
      {folder: path.join(world.disk, 'my home'), message: '“my home” was not added: it is your home folder'},
      {folder: world.root, message: 'it holds your home folder. Choose a folder inside your home folder, such as Downloads.'},
      {folder: path.join(home, 'Library'),
       message: 'it holds the settings and data of your apps, Quillmere’s own among them. ' +
                'Choose one folder inside it, such as Caches.'},
      {folder: path.join(home, 'Library/Application Support'),
       message: 'it holds Quillmere’s own settings. Choose one folder inside it other than Quillmere’s.'},
      {folder: path.join(home, 'Library/Application Support/Quillmere'),
       message: 'Quillmere keeps its own settings there. Quillmere never cleans its own folder.'},
      {folder: path.join(home, 'Library/LaunchAgents'),
       message: 'it holds Quillmere’s background agent. Quillmere does not clean the folder of background agents.'},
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
  const t = usePage({
    state: (world) => {
      const library = `${world.home}/Library`;
      fs.mkdirSync(library, {recursive: true});
      return {
        folders: [{path: world.home, rules: ['Old'], backgroundActive: false}],
        rules: [{name: 'Old', action: 'confirm_delete'}],
        currentFolderPath: world.home,
        latestResults: [{folderPath: world.home, shown: false, timestamp: '2025-06-12 10:30:02',
                         results: [{path: library, name: 'Library', type: 'folder', rule: 'Old',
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
    assert.equal(await page.getByRole('checkbox', {name: 'Select Library'}).count(), 0);
    assert.equal(await page.getByRole('table', {name: 'Entries waiting for you'}).count(), 0);
    assert.equal(await page.getByRole('button', {name: /^home/}).getByText(/waiting/).count(), 0);
  });
});

describe('a watched folder that vanishes', () => {
  const t = usePage({
    state: (world) => ({
      folders: [{path: world.folder('Downloads'), rules: []}, {path: world.folder('Scratch'), rules: []},
                {path: world.folder('Music'), rules: []}],
      rules: [],
      currentFolderPath: world.folder('Scratch'),
      latestResults: [],
    }),
  });

  it('says that the shown folder is gone and shows no other folder in its place', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {level: 1, name: 'Scratch'}));
    fs.rmSync(world.folder('Scratch'), {recursive: true});
    await refocus(page);
    await visible(page.getByRole('alert').getByText(
        `“Scratch” is gone from the list: the folder no longer exists (${world.disk}/Scratch).`));
    await visible(page.getByRole('heading', {level: 1, name: 'Choose a folder'}));
    const folders = page.getByRole('list', {name: 'Folders'}).getByRole('button');
    assert.deepEqual(await folders.evaluateAll((b) => b.map((x) => x.getAttribute('aria-current'))), [null, null]);
    await page.getByRole('button', {name: /^Music/}).click();
    await visible(page.getByRole('heading', {level: 1, name: 'Music'}));
  });

  it('leaves the view where it is when a folder it does not show vanishes', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {level: 1, name: 'Scratch'}));
    fs.rmSync(world.folder('Music'), {recursive: true});
    await refocus(page);
    await visible(page.getByRole('alert').getByText(/^“Music” is gone from the list/));
    await visible(page.getByRole('heading', {level: 1, name: 'Scratch'}));
  });

  it('says so for a folder that vanished while the window was closed', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {level: 1, name: 'Scratch'}));
    fs.rmSync(world.folder('Scratch'), {recursive: true});
    await page.reload();
    await visible(page.getByRole('alert').getByText(/^“Scratch” is gone from the list/));
    await eventually(async () => assert.equal(await page.getByRole('button', {name: /^Scratch/}).count(), 0));
  });
});
