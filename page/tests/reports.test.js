// Reports of background runs: picked up without a restart, marked until
// seen, and their pending entries confirmable like a run's.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const {usePage, visible, hidden, eventually, refocus, choosePermanentDeletion} = require('./harness');

function record(world, name, status, action = 'confirm_delete') {
  return {path: `${world.disk}/Downloads/${name}`, name, type: 'file', rule: 'Old', action, status};
}

function report(world, timestamp, results, shown = false) {
  return {folderPath: world.folder('Downloads'), results, shown, timestamp};
}

function startState(world) {
  return {
    folders: [{path: world.folder('Downloads'), rules: ['Old'], backgroundActive: true},
              {path: world.folder('Desktop'), rules: []}],
    rules: [{name: 'Old', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'}],
    currentFolderPath: world.folder('Desktop'),
    latestResults: [],
  };
}

// Stands in for the background process: adds a report and stamps lastRun.
function backgroundRun(world, rep) {
  const state = world.readState();
  state.latestResults.push(rep);
  state.folders[0].lastRun = rep.timestamp.replace(/:\d\d$/, ':00');
  world.writeState(state);
}

describe('background reports', () => {
  const t = usePage({state: startState});

  it('shows a report that appears after the page opened, marked new until it is opened', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {level: 1, name: 'Desktop'}));
    world.file('Downloads/old.zip', {ageDays: 40});
    backgroundRun(world, report(world, '2025-06-12 09:30:02', [record(world, 'old.zip', 'pending')]));
    await refocus(page);

    // The folder counts the entry that waits for the user, not the report.
    const folderButton = page.getByRole('button', {name: /^Downloads/});
    await visible(folderButton.getByText('1 waiting'));
    await folderButton.click();
    await visible(page.getByRole('heading', {level: 1, name: 'Downloads'}));
    await visible(page.getByText('Jun 12, 2025, 9:30 AM'));

    const toggle = page.getByRole('button', {name: /^Report of Jun 12, 2025, 9:30 AM/});
    await visible(toggle.getByText('New'));
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await toggle.click();
    await visible(page.getByRole('table', {name: 'Report of Jun 12, 2025, 9:30 AM'}));
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');

    await eventually(() => assert.equal(world.readState().latestResults[0].shown, true));
    await hidden(toggle.getByText('New'));
    // Opening the report does not answer the entry: it still waits.
    await visible(folderButton.getByText('1 waiting'));
  });

  it('lists a folder\'s reports newest first', async () => {
    const {page, world} = t;
    const state = startState(world);
    state.currentFolderPath = world.folder('Downloads');
    // Stored oldest first as the background process appends them; one out of
    // place, as a clock set back would leave it.
    state.latestResults = [report(world, '2025-06-10 10:00:01', [], true),
                           report(world, '2025-06-12 10:00:01', [record(world, 'x', 'listed', 'list')]),
                           report(world, '2025-06-11 10:00:01', [], true)];
    world.writeState(state);
    await page.reload();
    const titles = page.locator('.report-title');
    await visible(titles);
    assert.deepEqual(await titles.allInnerTexts(), ['Report of Jun 12, 2025, 10:00 AM',
                                                   'Report of Jun 11, 2025, 10:00 AM',
                                                   'Report of Jun 10, 2025, 10:00 AM']);
  });

  it('confirms a report\'s pending entries and records the outcome in the report', async () => {
    const {page, world} = t;
    world.file('Downloads/a.iso', {ageDays: 40});
    world.file('Downloads/b.iso', {ageDays: 40});
    const state = startState(world);
    state.currentFolderPath = world.folder('Downloads');
    state.latestResults = [report(world, '2025-06-12 09:30:02',
                                  [record(world, 'a.iso', 'pending'), record(world, 'b.iso', 'pending'),
                                   record(world, 'c.txt', 'listed', 'list')])];
    world.writeState(state);
    await page.reload();
    await page.getByRole('button', {name: /^Report of/}).click();
    await page.getByRole('button', {name: 'Select all'}).click();
    await page.getByRole('button', {name: 'Delete selected (2)…'}).click();
    await choosePermanentDeletion(page);
    await page.getByRole('dialog', {name: 'Delete 2 entries permanently?'})
        .getByRole('button', {name: 'Delete 2 entries'}).click();

    await eventually(() => assert.deepEqual(world.readState().latestResults[0].results.map((r) => r.status),
                                            ['deleted', 'deleted', 'listed']));
    assert.equal(world.exists('Downloads/a.iso'), false);
    assert.equal(world.exists('Downloads/b.iso'), false);
    await visible(page.getByRole('table', {name: /^Report of/}).getByText('Deleted'));
  });

  it('does not overwrite a report written after the page last loaded', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {level: 1, name: 'Desktop'}));
    backgroundRun(world, report(world, '2025-06-12 10:00:03', [record(world, 'x', 'listed', 'list')]));
    // No focus event: the change itself loads the document first.
    await page.getByRole('switch', {name: 'Background runs', exact: true}).click();
    await eventually(() => assert.equal(world.readState().folders[1].backgroundActive, true));
    const state = world.readState();
    assert.equal(state.latestResults.length, 1);
    assert.equal(state.folders[0].lastRun, '2025-06-12 10:00:00');
  });

  it('keeps a report written between its load and its save, and shows it with the change, silently', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {level: 1, name: 'Desktop'}));
    // The background run lands after the change loaded the document, just
    // before its save reaches the back end.
    world.fakes.set('save_state_if_unchanged', async (params) => {
      world.restoreCalls('save_state_if_unchanged');
      backgroundRun(world, report(world, '2025-06-12 10:30:04', [record(world, 'x', 'listed', 'list')]));
      return world.runBridge('save_state_if_unchanged', params);
    });
    await page.getByRole('switch', {name: 'Background runs', exact: true}).click();
    await eventually(() => assert.equal(world.callsOf('save_state_if_unchanged').length, 2));
    const state = world.readState();
    assert.equal(state.folders[1].backgroundActive, true);
    assert.equal(state.latestResults.length, 1);
    assert.equal(state.folders[0].lastRun, '2025-06-12 10:30:00');
    const saves = world.callsOf('save_state_if_unchanged');
    assert.deepEqual(saves.map((c) => [c.value.saved, c.value.changed]), [[false, true], [true, undefined]]);
    // The page shows the fresh document with its change, and no error.
    await visible(page.getByRole('button', {name: /^Downloads/}).getByText('New', {exact: true}));
    assert.equal(await page.getByRole('switch', {name: 'Background runs', exact: true}).isChecked(), true);
    assert.equal(await page.getByRole('alert').count(), 0);
  });
});

// The clock it sets stays with the block's browser context.
describe('background reports on a clock the test sets', () => {
  const t = usePage({state: startState});

  it('picks up new reports every minute while the page is visible', async () => {
    const {page, world} = t;
    await page.clock.install();
    await page.reload();
    await visible(page.getByRole('heading', {level: 1, name: 'Desktop'}));
    backgroundRun(world, report(world, '2025-06-12 10:30:01', [record(world, 'x', 'listed', 'list')]));
    const loads = world.callsOf('load_state_versioned').length;
    await page.clock.runFor(61 * 1000);
    await visible(page.getByRole('button', {name: /^Downloads/}).getByText('New', {exact: true}));
    assert.ok(world.callsOf('load_state_versioned').length > loads);
  });
});
