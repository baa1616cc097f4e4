// The main flows, written once and run both in headless Chromium (with the
// other page tests) and in the real window (QUILLMERE_WINDOW; the CTest
// test window.page_flows): Run now (a long run's first rows before the rest
// too), confirming to the Trash and for good,
// putting back from the results and from History, and one confirmation in
// batches recorded as one run. Nothing here fakes a call: the disk, the
// Trash and the history are checked afterwards.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const {describe, it} = require('node:test');
const {usePage, visible, hidden, eventually, choosePermanentDeletion, noteResultsStatus} = require('./harness');

// A watched folder Scratch whose one rule `action`s *.tmp files older than
// 30 days, holding `names` 40 days old and fresh.tmp of today.
function scratch(world, action, names) {
  const folder = world.folder('Scratch');
  for (const name of names) world.file(`Scratch/${name}`, {ageDays: 40, content: name});
  world.file('Scratch/fresh.tmp', {ageDays: 1});
  world.writeState({folders: [{path: folder, rules: ['Old temporary files']}],
                    rules: [{name: 'Old temporary files', namePattern: '*.tmp', timeValue: 30, timeUnit: 'days',
                             action}],
                    currentFolderPath: folder});
  return folder;
}

// [name, status] of each row of the run's results, in their order.
async function statuses(page) {
  const table = page.getByRole('table', {name: 'Results of the run'});
  await visible(table);
  return table.locator('tbody tr:not([aria-hidden])').evaluateAll((rows) => rows.map(
      (r) => [r.querySelector('.col-name').textContent.trim(), r.querySelector('.col-status .badge').textContent]));
}

// The history file's entries that acted on disk.
function actions(world) {
  if (!fs.existsSync(world.historyFile)) return [];
  return fs.readFileSync(world.historyFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      .filter((e) => e.outcome);
}

function onDisk(world) {
  return fs.readdirSync(`${world.disk}/Scratch`).sort();
}

describe('the main flows', () => {
  const t = usePage();

  it('runs the rules, then moves to the Trash only the entries the user chose', async () => {
    const {page, world} = t;
    scratch(world, 'confirm_delete', ['a.tmp', 'b.tmp', 'c.tmp']);
    await page.reload();
    await page.getByRole('button', {name: 'Run now'}).click();
    await eventually(async () => assert.deepEqual(await statuses(page), [
      ['a.tmp', 'Pending'], ['b.tmp', 'Pending'], ['c.tmp', 'Pending']]));

    await page.getByRole('checkbox', {name: 'Select a.tmp'}).check();
    await page.getByRole('checkbox', {name: 'Select c.tmp'}).check();
    await page.getByRole('button', {name: 'Delete selected (2)…'}).click();
    const dialog = page.getByRole('dialog', {name: 'Move 2 entries to the Trash?'});
    await visible(dialog);
    await dialog.getByRole('button', {name: 'Move 2 entries to Trash'}).click();
    await hidden(dialog);

    await eventually(async () => assert.deepEqual(await statuses(page), [
      ['a.tmp', 'Moved to Trash'], ['b.tmp', 'Pending'], ['c.tmp', 'Moved to Trash']]));
    await visible(page.getByText('2 entries moved to the Trash.'));
    assert.deepEqual(onDisk(world), ['b.tmp', 'fresh.tmp']);
    assert.deepEqual(world.trashed(), ['a.tmp', 'c.tmp']);
    const moved = actions(world);
    assert.deepEqual(moved.map((e) => [e.path.slice(world.disk.length), e.outcome]).sort(),
                     [['/Scratch/a.tmp', 'trashed'], ['/Scratch/c.tmp', 'trashed']]);
    assert.equal(moved[0].run, moved[1].run);
  });

  it('deletes for good, not to the Trash, when the user chooses so', async () => {
    const {page, world} = t;
    scratch(world, 'confirm_delete', ['a.tmp', 'b.tmp']);
    await page.reload();
    await page.getByRole('button', {name: 'Run now'}).click();
    await page.getByRole('checkbox', {name: 'Select b.tmp'}).check();
    await page.getByRole('button', {name: 'Delete selected (1)…'}).click();
    await choosePermanentDeletion(page);
    const dialog = page.getByRole('dialog', {name: 'Delete 1 entry permanently?'});
    await dialog.getByRole('button', {name: 'Delete 1 entry'}).click();
    await hidden(dialog);

    await eventually(async () => assert.deepEqual(await statuses(page), [['a.tmp', 'Pending'], ['b.tmp', 'Deleted']]));
    assert.deepEqual(onDisk(world), ['a.tmp', 'fresh.tmp']);
    assert.deepEqual(world.trashed(), []);
    assert.deepEqual(actions(world).map((e) => e.outcome), ['deleted']);
  });

  it('shows the first rows of a long run in its card before the rest, then the whole run', async () => {
    const {page, world} = t;
    const names = Array.from({length: 5001}, (_, i) => `f${String(i).padStart(4, '0')}.tmp`);
    scratch(world, 'confirm_delete', names);
    await page.reload();
    const statusSeen = await noteResultsStatus(page);
    await page.getByRole('button', {name: 'Run now'}).click();
    await visible(page.getByText('5,001 pending', {exact: true}), 60000);
    const seen = await statusSeen();
    assert.deepEqual(seen[0], ['Running the rules…', 0]);
    assert.ok(seen.some(([text, rows]) => text === 'Reading 5,001 results…' && rows > 0), JSON.stringify(seen));
    assert.deepEqual((await statuses(page)).slice(0, 2), [['f0000.tmp', 'Pending'], ['f0001.tmp', 'Pending']]);
    assert.equal(onDisk(world).length, 5002);
  });

  it('puts back from the results and from History, never over what stands in the place now', async () => {
    const {page, world} = t;
    scratch(world, 'trash', ['a.tmp', 'b.tmp']);
    await page.reload();
    await page.getByRole('button', {name: 'Run now'}).click();
    await eventually(async () => assert.deepEqual(await statuses(page), [
      ['a.tmp', 'Moved to Trash'], ['b.tmp', 'Moved to Trash']]));
    assert.deepEqual(world.trashed(), ['a.tmp', 'b.tmp']);

    await page.getByRole('button', {name: 'Put back a.tmp'}).click();
    await eventually(async () => assert.deepEqual(await statuses(page), [
      ['a.tmp', 'Put back'], ['b.tmp', 'Moved to Trash']]));
    assert.equal(fs.readFileSync(`${world.disk}/Scratch/a.tmp`, 'utf8'), 'a.tmp');

    // Something new stands where b.tmp was.
    world.file('Scratch/b.tmp', {content: 'new'});
    await page.getByRole('button', {name: 'History', exact: true}).click();
    await visible(page.getByRole('heading', {level: 1, name: 'History'}));
    const items = page.getByRole('table', {name: 'Items that can be put back'});
    await items.getByRole('button', {name: 'Put back b.tmp'}).click();
    await visible(page.getByRole('alert').filter({hasText: 'stays in the Trash'}));
    assert.equal(fs.readFileSync(`${world.disk}/Scratch/b.tmp`, 'utf8'), 'new');
    assert.deepEqual(world.trashed(), ['b.tmp']);

    fs.rmSync(`${world.disk}/Scratch/b.tmp`);
    await items.getByRole('button', {name: 'Put back b.tmp'}).click();
    await visible(page.getByText('Nothing that Quillmere moved to the Trash is still there.'));
    assert.equal(fs.readFileSync(`${world.disk}/Scratch/b.tmp`, 'utf8'), 'b.tmp');
    assert.deepEqual(world.trashed(), []);
  });

  it('records a confirmation sent in several batches as one run, which Put back all undoes', async () => {
    const {page, world} = t;
    const names = Array.from({length: 300}, (_, i) => `file-${String(i).padStart(3, '0')}.tmp`);
    scratch(world, 'confirm_delete', names);
    await page.reload();
    await page.getByRole('button', {name: 'Run now'}).click();
    await page.getByRole('button', {name: 'Select all'}).click();
    await page.getByRole('button', {name: 'Delete selected (300)…'}).click();
    await page.getByRole('dialog').getByRole('button', {name: 'Move 300 entries to Trash'}).click();
    await visible(page.getByText('300 entries moved to the Trash.'), 60000);

    const calls = world.callsOf('confirm_deletions_in_run');
    assert.ok(calls.length >= 2, `${calls.length} calls`);
    const run = calls[0].value.run;
    assert.deepEqual(calls.map((c) => c.params[3]), [null].concat(Array(calls.length - 1).fill(run)));
    const moved = actions(world);
    assert.equal(moved.length, 300);
    assert.deepEqual([...new Set(moved.map((e) => e.run))], [run]);
    assert.deepEqual(onDisk(world), ['fresh.tmp']);

    await page.getByRole('button', {name: 'History', exact: true}).click();
    const runs = page.getByRole('table', {name: 'Space freed by each run'});
    await visible(runs);
    assert.equal(await runs.locator('tbody tr').count(), 1);
    await runs.getByRole('button', {name: 'Put back all (300 items this run moved to the Trash)'}).click();
    await visible(page.getByText('300 items are back in their place.'), 60000);
    assert.deepEqual(onDisk(world), names.concat('fresh.tmp').sort());
    assert.deepEqual(world.trashed(), []);
  });
});
