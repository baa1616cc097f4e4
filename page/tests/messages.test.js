// The messages at the bottom of the window, and reasons told in plain words
// with the system's own a click away.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const {describe, it} = require('node:test');
const {usePage, visible, hidden, textOf, eventually} = require('./harness');
const {coveredControls} = require('./layout');

// Music, whose one rule lists every entry.
function oneFolder(world) {
  world.file('Music/song.mp3', {ageDays: 3});
  return {folders: [{path: world.folder('Music'), rules: ['All']}], rules: [{name: 'All', action: 'list'}]};
}

function covered(page) {
  return page.evaluate(`(${coveredControls})(document)`);
}

describe('messages', () => {
  const t = usePage({state: oneFolder});

  it('lets information fade after a few seconds, and keeps an error until it is dismissed', async () => {
    const {page, world} = t;
    world.failCalls('run_rules_table', 'run_rules_table: the folder could not be read');
    await page.getByRole('button', {name: 'Run now'}).click();
    const error = page.getByRole('alert').filter({hasText: 'the folder could not be read'});
    await visible(error);
    world.chooseFolder(world.folder('Music'));
    await page.getByRole('button', {name: 'Add folder', exact: true}).click();
    const info = page.getByRole('status').filter({hasText: '“Music” is already in the list.'});
    await visible(info);
    await hidden(info, 12000);
    assert.equal(await error.count(), 1, 'the error stays');
    await error.getByRole('button', {name: 'Dismiss'}).click();
    await hidden(error);
  });

  it('shows one message for a cause however often it comes, and takes it away once the cause is gone', async () => {
    const {page, world} = t;
    world.failCalls('run_rules_table', 'run_rules_table: the folder could not be read');
    const run = page.getByRole('button', {name: 'Run now'});
    for (let i = 0; i < 3; i++) {
      await run.click();
      await eventually(() => assert.equal(world.callsOf('run_rules_table').length, i + 1));
    }
    const error = page.getByRole('alert');
    await visible(error.getByText('3 times'));
    assert.equal(await error.count(), 1);

    world.restoreCalls('run_rules_table');
    await run.click();
    await visible(page.getByRole('table', {name: 'Results of the run'}));
    await hidden(page.getByRole('alert'));
  });

  it('takes its own room below the pane, over no control, in the folder view and in History', async () => {
    const {page, world} = t;
    for (let i = 1; i <= 40; i++) world.file(`Music/track ${i}.mp3`, {ageDays: 3});
    await page.getByRole('button', {name: 'Run now'}).click();
    await visible(page.getByRole('table', {name: 'Results of the run'}));
    world.failCalls('preview_rules_table', 'preview_rules_table: the folder could not be read');
    world.answerCalls('save_state_if_unchanged', {saved: false, changed: false});
    await page.getByRole('button', {name: 'Preview', exact: true}).click();
    await page.getByRole('switch', {name: 'Background runs', exact: true}).click();
    await eventually(async () => assert.equal(await page.getByRole('alert').count(), 2));
    // Scrolled to the bottom, where messages used to lie over the table.
    await page.locator('.main-scroll').evaluate((e) => {
      e.scrollTop = e.scrollHeight;
    });
    assert.deepEqual(await covered(page), []);
    const pane = await page.locator('.main-scroll').boundingBox();
    const room = await page.locator('#messages').boundingBox();
    assert.ok(room.y >= pane.y + pane.height - 1, `the messages lie below the pane: ${JSON.stringify([pane, room])}`);

    await page.getByRole('button', {name: 'History', exact: true}).click();
    await visible(page.getByRole('heading', {level: 1, name: 'History'}));
    assert.deepEqual(await covered(page), []);
    assert.equal(await page.getByRole('alert').count(), 2);
  });
});

describe('reasons in plain words', () => {
  const t = usePage();

  it('says what the cause of a failure is, beside the entry and above the table, with the system’s words a click away',
     async () => {
       const {page, world} = t;
       const folder = world.folder('Projects');
       world.file('Projects/project-x/src/main.c', {ageDays: 40});
       world.file('Projects/old.log', {ageDays: 40});
       world.age('Projects/project-x/src', 40);
       world.age('Projects/project-x', 40);
       world.writeState({folders: [{path: folder, rules: ['Old']}],
                         rules: [{name: 'Old', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'}]});
       // The system refuses to move project-x; old.log goes.
       world.fakes.set('confirm_deletions_in_run', async (params) => {
         const entries = JSON.parse(params[1]);
         const others = entries.filter((e) => e.name !== 'project-x');
         const [, answer] = await world.runBridge('confirm_deletions_in_run',
                                                  [params[0], JSON.stringify(others), params[2], params[3]]);
         return [true, {run: answer.run, outcomes: entries.map((e) => (e.name === 'project-x' ?
           {path: e.path, outcome: 'failed', reason: `rename(${e.path}): Operation not permitted`} :
           answer.outcomes.find((o) => o.path === e.path)))}];
       });
       await page.reload();
       await page.getByRole('button', {name: 'Run now'}).click();
       await page.getByRole('button', {name: 'Select all'}).click();
       // The history that the confirmation reads again arrives while the
       // dialog below is open, and the table is drawn again under it.
       let letHistoryIn;
       const historyHeld = new Promise((resolve) => {
         letHistoryIn = resolve;
       });
       world.fakes.set('read_unrecorded_trash', async (params) => {
         await historyHeld;
         return world.runBridge('read_unrecorded_trash', params);
       });
       await page.getByRole('button', {name: 'Delete selected (2)…'}).click();
       await page.getByRole('dialog').getByRole('button', {name: 'Move 2 entries to Trash'}).click();

       const note = page.getByRole('alert').filter({hasText: 'could not be moved to the Trash'});
       assert.equal(await textOf(note.locator('p')),
                    '1 entry moved to the Trash. 1 entry could not be moved to the Trash. You have no permission to ' +
                        'change “project-x” (Operation not permitted). Fix that, then press Retry.');
       const row = page.getByRole('table', {name: 'Results of the run'}).getByRole('row', {name: /project-x/});
       await visible(row.getByText('You have no permission to change “project-x” (Operation not permitted)'));

       const why = row.getByRole('button', {name: 'Why “project-x” could not be moved to the Trash'});
       await why.click();
       const dialog = page.getByRole('dialog', {name: 'Why “project-x” could not be moved to the Trash'});
       await visible(dialog.getByText('You have no permission to change “project-x” (Operation not permitted).'));
       assert.equal(await textOf(dialog.locator('code')), `rename(${folder}/project-x): Operation not permitted`);
       const answered = world.callsOf('read_unrecorded_trash').length;
       letHistoryIn();
       await eventually(() => assert.ok(world.callsOf('read_unrecorded_trash').length > answered));
       await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
       await dialog.getByRole('button', {name: 'Close'}).click();
       await hidden(dialog);
       await eventually(async () =>
         assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Why?'));
       assert.ok(world.exists('Projects/project-x/src/main.c'));
     });

  it('says in plain words why an item could not be put back, with the system’s words behind Details', async () => {
    const {page, world} = t;
    const folder = world.folder('Scratch');
    world.file('Scratch/a.tmp', {ageDays: 40});
    world.writeState({folders: [{path: folder, rules: ['Old']}],
                      rules: [{name: 'Old', timeValue: 30, timeUnit: 'days', action: 'trash'}]});
    await page.reload();
    await page.getByRole('button', {name: 'Run now'}).click();
    const putBack = page.getByRole('button', {name: 'Put back a.tmp'});
    await visible(putBack);
    // Emptied from the Trash meanwhile.
    fs.rmSync(`${world.trashFiles}/a.tmp`);
    await putBack.click();

    const alert = page.getByRole('alert').filter({hasText: 'could not be put back'});
    assert.equal(await textOf(alert.locator('p')), '“a.tmp” could not be put back. It is no longer in the Trash.');
    const details = alert.getByRole('button', {name: 'Details'});
    assert.equal(await details.getAttribute('aria-expanded'), 'false');
    await details.click();
    assert.match(await textOf(alert.locator('code')), /\/Trash\/files\/a\.tmp: no longer in the Trash; nothing was put back$/);
    assert.equal(await alert.getByRole('button', {name: 'Details'}).getAttribute('aria-expanded'), 'true');
  });
});
