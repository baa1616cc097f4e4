// The state file that cannot be had: the window says why, in words, with the
// file's path, and never replaces what it could not read.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {describe, it} = require('node:test');
const {usePage, visible, hidden, eventually} = require('./harness');

function oneFolder(world) {
  return {folders: [{path: world.folder('Music'), rules: ['All']}], rules: [{name: 'All', action: 'list'}],
          currentFolderPath: world.folder('Music')};
}

// The state folder's entries other than the state file and the history.
function keptAside(world) {
  const dir = path.dirname(world.stateFile);
  return fs.readdirSync(dir).filter((name) => name.startsWith('app_state.json.unreadable-'));
}

describe('a state file that cannot be read', () => {
  const t = usePage({state: oneFolder});

  it('is reported with its reason and path, kept as it is, and kept aside when the user starts anew', async () => {
    const {page, world} = t;
    const damaged = JSON.stringify(oneFolder(world)) + ',';
    fs.writeFileSync(world.stateFile, damaged);
    await page.reload();
    const alert = page.getByRole('alert');
    await visible(alert.getByText(`The state file could not be read: Extra data`, {exact: false}));
    await visible(alert.getByText(`(${world.stateFile})`, {exact: false}));
    await visible(page.getByRole('heading', {name: 'Your saved folders and rules could not be read'}));

    // A change is refused: the file keeps every byte.
    world.chooseFolder(world.folder('Other'));
    await page.getByRole('button', {name: 'Add folder', exact: true}).click();
    await eventually(() => assert.equal(world.callsOf('select_folder').length, 1));
    await eventually(async () => assert.ok(await page.getByRole('alert').count() >= 2));
    assert.equal(fs.readFileSync(world.stateFile, 'utf8'), damaged);
    assert.deepEqual(keptAside(world), []);

    await page.getByRole('button', {name: 'Start anew…'}).click();
    await page.getByRole('dialog', {name: 'Start anew?'}).getByRole('button', {name: 'Start anew'}).click();
    await eventually(() => assert.equal(keptAside(world).length, 1));
    const kept = path.join(path.dirname(world.stateFile), keptAside(world)[0]);
    assert.equal(fs.readFileSync(kept, 'utf8'), damaged);
    await visible(page.getByRole('status').getByText(`The state file that could not be read is kept as ${kept}.`,
                                                      {exact: false}));
    await visible(page.getByRole('heading', {name: 'Keep your folders tidy'}));

    world.chooseFolder(world.folder('Fresh'));
    await page.getByRole('button', {name: 'Add folder', exact: true}).click();
    await visible(page.getByRole('heading', {level: 1, name: 'Fresh'}));
    assert.deepEqual(world.readState().folders.map((f) => path.basename(f.path)), ['Fresh']);
    assert.equal(fs.readFileSync(kept, 'utf8'), damaged);
  });

  it('is never replaced when it breaks while the window is open, and no folder vanishes unsaid', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {level: 1, name: 'Music'}));
    const damaged = '{"folders": [{"path": "/mine"}],';
    fs.writeFileSync(world.stateFile, damaged);
    await page.getByRole('switch', {name: 'Background runs', exact: true}).click();
    await visible(page.getByRole('alert').getByText('The state file could not be read', {exact: false}));
    await visible(page.getByRole('heading', {name: 'Your saved folders and rules could not be read'}));
    await visible(page.getByRole('button', {name: 'Start anew…'}));
    assert.equal(fs.readFileSync(world.stateFile, 'utf8'), damaged);
    assert.equal(await page.getByText(/is no longer in the list/).count(), 0);
  });

  it('says so when a folder on the way to it is a link to nothing, and offers no fresh start', async () => {
    const {page, world} = t;
    // The folder that holds the state folder (~/.local/share, or
    // ~/Library/Application Support on macOS).
    const library = path.dirname(path.dirname(world.stateFile));
    fs.renameSync(library, `${library}-real`);
    fs.symlinkSync(path.join(world.home, 'gone'), library);
    await page.reload();
    await visible(page.getByRole('alert').getByText(
        `The state file could not be read: ${library} is a link to ${path.join(world.home, 'gone')}, ` +
        'which does not exist', {exact: false}));
    await visible(page.getByRole('heading', {name: 'Your saved folders and rules could not be read'}));
    assert.equal(await page.getByRole('button', {name: 'Start anew…'}).count(), 0);
    assert.equal(await page.getByRole('heading', {name: 'Keep your folders tidy'}).count(), 0);
    assert.equal(fs.existsSync(path.join(world.home, 'gone')), false);
  });
});

describe('a state file that cannot be had for a while', () => {
  const t = usePage({state: oneFolder});

  it('says the state file is locked by another process, and lets the user try again', async () => {
    const {page, world} = t;
    world.answerCalls('load_state_versioned', {state: null, version: 'none', status: 'locked',
                                               reason: 'the state file is locked by another process',
                                               path: world.stateFile});
    await page.reload();
    await visible(page.getByRole('alert').getByText(
        `The state file is locked by another process (${world.stateFile}).`, {exact: false}));
    await visible(page.getByRole('heading', {name: 'Your saved folders and rules could not be read'}));
    assert.equal(await page.getByRole('button', {name: 'Start anew…'}).count(), 0);
    world.restoreCalls('load_state_versioned');
    await page.getByRole('button', {name: 'Try again'}).click();
    await visible(page.getByRole('heading', {level: 1, name: 'Music'}));
  });

  it('says why a change could not be written', async () => {
    const {page, world} = t;
    world.answerCalls('save_state_if_unchanged', {saved: false, changed: false, status: 'unwritable',
                                                  reason: 'write(x): No space left on device',
                                                  path: world.stateFile});
    await page.getByRole('switch', {name: 'Background runs', exact: true}).click();
    await visible(page.getByRole('alert').getByText(
        `Your change could not be saved: the state file could not be written: write(x): No space left on ` +
        `device (${world.stateFile}).`));
  });

  it('says a folder that could not be looked at was not added, and why', async () => {
    const {page, world} = t;
    const other = world.folder('Other');
    world.answerCalls('folder_info', {path: other, exists: false, realPath: null,
                                      lookupError: `stat(${other}): Permission denied`});
    world.chooseFolder(other);
    await page.getByRole('button', {name: 'Add folder', exact: true}).click();
    await visible(page.getByRole('alert').getByText(
        `“Other” was not added: it could not be looked at (stat(${other}): Permission denied).`));
  });

  it('shows the folders before it reads the history', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {level: 1, name: 'Music'}));
    await eventually(() => assert.ok(world.callsOf('read_history').length > 0));
    const order = world.calls.map((c) => c.method).filter((m) => m === 'load_state_versioned' || m === 'read_history');
    assert.equal(order[0], 'load_state_versioned');
    await hidden(page.getByRole('alert'));
  });
});
