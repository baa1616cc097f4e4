// Failed calls are shown, never lost; the page stays usable.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const {describe, it} = require('node:test');
const {usePage, visible, hidden, eventually} = require('./harness');

function oneFolder(world) {
  return {folders: [{path: world.folder('Music'), rules: ['All']}], rules: [{name: 'All', action: 'list'}]};
}

describe('failed calls', () => {
  const t = usePage({state: oneFolder});

  it('shows a failed call in a message that can be dismissed', async () => {
    const {page, world} = t;
    world.failCalls('run_rules_table', 'run_rules_table: folder_path must be a string');
    await page.getByRole('button', {name: 'Run now'}).click();
    const alert = page.getByRole('alert');
    await visible(alert.getByText('run_rules_table: folder_path must be a string'));
    await visible(page.getByRole('button', {name: 'Run now', disabled: false}));
    assert.equal(await page.getByRole('region', {name: 'Results', exact: true}).count(), 0,
                 'no card is left saying that the rules run');
    await alert.getByRole('button', {name: 'Dismiss'}).click();
    await hidden(page.getByRole('alert'));
  });

  it('says so when a change could not be saved, and shows what is on disk', async () => {
    const {page, world} = t;
    world.answerCalls('save_state_if_unchanged', {saved: false, changed: false});
    const toggle = page.getByRole('switch', {name: 'Background runs', exact: true});
    await toggle.click();
    await visible(page.getByRole('alert').getByText(/could not be saved/));
    await eventually(async () => assert.equal(await toggle.isChecked(), false));
    assert.equal(world.readState().folders[0].backgroundActive, undefined);
  });

  it('offers to try again when the saved state cannot be read, and changes nothing meanwhile', async () => {
    const {page, world} = t;
    world.failCalls('load_state_versioned', 'The state document is not an object');
    await page.reload();
    await visible(page.getByRole('alert').getByText('The state document is not an object'));
    await visible(page.getByRole('heading', {name: 'Your saved folders and rules could not be read'}));
    const before = fs.readFileSync(world.stateFile, 'utf8');

    world.chooseFolder(world.folder('Other'));
    await page.getByRole('button', {name: 'Add folder', exact: true}).click();
    await eventually(() => assert.equal(world.callsOf('select_folder').length, 1));
    await eventually(async () => assert.equal(await page.getByRole('alert').count(), 2));
    assert.equal(world.callsOf('save_state_if_unchanged').length, 0);
    assert.equal(fs.readFileSync(world.stateFile, 'utf8'), before);

    world.restoreCalls('load_state_versioned');
    await page.getByRole('button', {name: 'Try again'}).click();
    await visible(page.getByRole('heading', {level: 1, name: 'Music'}));
  });
});

describe('keyboard and colour schemes', () => {
  const t = usePage({colorScheme: 'dark'});

  it('reaches "Add folder" first and adds a folder with the keyboard alone', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {name: 'Keep your folders tidy'}));
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Add folder');
    world.chooseFolder(world.folder('Music'));
    await page.keyboard.press('Enter');
    await visible(page.getByRole('heading', {level: 1, name: 'Music'}));
  });

  it('follows the dark colour scheme of the system', async () => {
    const {page} = t;
    await visible(page.getByRole('heading', {name: 'Keep your folders tidy'}));
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const [r, g, b] = bg.match(/\d+/g).map(Number);
    assert.ok(r + g + b < 150, `dark background, got ${bg}`);
  });
});
