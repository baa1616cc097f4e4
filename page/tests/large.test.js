// Many results: a table holds only the rows in view, selections are counted
// without the rows, the confirmation names a few entries, and confirmed
// deletions go in batches with their progress and a Cancel button.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const {WAIT_MS, usePage, visible, hidden, textOf, eventually, choosePermanentDeletion, noteResultsStatus} =
    require('./harness');

const COUNT = 1000;

// COUNT old files f1.tmp ... f1000.tmp held for confirmation, run once.
async function runMany(page, world) {
  const scratch = world.folder('Scratch');
  for (let i = 1; i <= COUNT; i++) world.file(`Scratch/f${i}.tmp`, {ageDays: 10});
  world.writeState({folders: [{path: scratch, rules: ['Temporary files']}],
                    rules: [{name: 'Temporary files', namePattern: '*.tmp', timeValue: 7, timeUnit: 'days',
                             action: 'confirm_delete'}]});
  await page.reload();
  await page.getByRole('button', {name: 'Run now'}).click();
  const table = page.getByRole('table', {name: 'Results of the run'});
  await visible(table);
  return table;
}

// The rows the table holds now: [aria-rowindex, name, status].
function rowsHeld(table) {
  return table.locator('tbody tr:not([aria-hidden])').evaluateAll((rows) => rows.map((r) => [
    Number(r.getAttribute('aria-rowindex')), r.querySelector('.col-name').textContent,
    r.querySelector('.col-status .badge').textContent]));
}

// Selects every entry and asks to delete them; the confirmation is open.
async function askForAll(page) {
  await page.getByRole('button', {name: 'Select all'}).click();
  await page.getByRole('button', {name: 'Delete selected (1,000)…'}).click();
  await choosePermanentDeletion(page);
  return visible(page.getByRole('dialog', {name: 'Delete 1,000 entries permanently?'}));
}

async function confirmAll(page) {
  await (await askForAll(page)).getByRole('button', {name: 'Delete 1,000 entries'}).click();
}

// The paths of each confirm_deletions_in_run call, in order.
function batches(world) {
  return world.callsOf('confirm_deletions_in_run').map((c) => JSON.parse(c.params[1]).map((e) => e.path));
}

describe('a thousand results', () => {
  const t = usePage();

  it('holds only the rows in view, in name order, and the others as the table scrolls', async () => {
    const {page, world} = t;
    const table = await runMany(page, world);
    assert.equal(await table.getAttribute('aria-rowcount'), String(COUNT + 1));
    const first = await rowsHeld(table);
    assert.ok(first.length < 60, `${first.length} rows held`);
    assert.deepEqual(first.slice(0, 3), [[2, 'f1.tmp', 'Pending'], [3, 'f2.tmp', 'Pending'], [4, 'f3.tmp', 'Pending']]);

    await page.locator('.table-wrap').evaluate((wrap) => {
      wrap.scrollTop = wrap.scrollHeight;
    });
    const last = [[COUNT, 'f999.tmp', 'Pending'], [COUNT + 1, 'f1000.tmp', 'Pending']];
    await eventually(async () => assert.deepEqual((await rowsHeld(table)).slice(-2), last));
    await visible(table.getByRole('checkbox', {name: 'Select f1000.tmp'}));
    assert.ok((await rowsHeld(table)).length < 60);
  });

  it('counts all, one tick and none in the Delete button, and ticks the rows in view', async () => {
    const {page, world} = t;
    const table = await runMany(page, world);
    const ticks = () => table.getByRole('checkbox').evaluateAll((boxes) => boxes.map((b) => b.checked));
    await page.getByRole('button', {name: 'Select all'}).click();
    await visible(page.getByRole('button', {name: 'Delete selected (1,000)…'}));
    assert.ok((await ticks()).every(Boolean));

    await table.getByRole('checkbox', {name: 'Select f2.tmp'}).uncheck();
    await visible(page.getByRole('button', {name: 'Delete selected (999)…'}));
    const second = table.getByRole('checkbox', {name: 'Select f2.tmp'});
    await eventually(async () => assert.equal(await second.isChecked(), false));

    await page.getByRole('button', {name: 'Select none'}).click();
    const none = page.getByRole('button', {name: 'Delete selected (0)…'});
    await visible(none);
    assert.equal(await none.isDisabled(), true);
    assert.ok((await ticks()).every((checked) => !checked));
  });

  it('asks with the count and the first few entries', async () => {
    const {page, world} = t;
    await runMany(page, world);
    const dialog = await askForAll(page);
    assert.deepEqual(await dialog.getByRole('listitem').allInnerTexts(),
                     ['f1.tmp', 'f2.tmp', 'f3.tmp', 'f4.tmp', 'f5.tmp', 'f6.tmp', 'and 994 more']);
    await dialog.getByRole('button', {name: 'Cancel'}).click();
    await hidden(dialog);
    assert.equal(world.callsOf('confirm_deletions_in_run').length, 0);
  });

  it('deletes in batches, in the table\'s order, and shows every outcome', async () => {
    const {page, world} = t;
    const table = await runMany(page, world);
    await confirmAll(page);
    // The whole deletion: one call of the back end after another.
    await visible(page.getByRole('status').getByText('1,000 entries deleted.'), 5 * WAIT_MS);
    const sent = batches(world);
    assert.ok(sent.length > 1, `${sent.length} calls`);
    assert.equal(sent[0].length, 50);
    assert.deepEqual(sent.flat(), Array.from({length: COUNT}, (_, i) => `${world.disk}/Scratch/f${i + 1}.tmp`));
    assert.equal(await textOf(page.getByRole('list', {name: 'Counts by status'})), '1,000 deleted');
    assert.ok((await rowsHeld(table)).every(([, , status]) => status === 'Deleted'));
    assert.equal(world.exists('Scratch/f1000.tmp'), false);
  });

  it('shows the progress, answers the rows of each batch, and stops after the batch under way on Cancel', async () => {
    const {page, world} = t;
    const table = await runMany(page, world);
    // The first batch is answered at once, the next ones slowly.
    let calls = 0;
    world.fakes.set('confirm_deletions_in_run', async (params) => {
      calls += 1;
      if (calls > 1) await new Promise((r) => setTimeout(r, 2000));
      return world.runBridge('confirm_deletions_in_run', params);
    });
    await confirmAll(page);

    const progress = page.getByRole('group', {name: 'Deletion under way'});
    await visible(progress.getByText('Deleting 51 of 1,000: f51.tmp'));
    const bar = progress.getByRole('progressbar', {name: 'Entries answered'});
    assert.equal(await bar.evaluate((p) => [p.value, p.max].join(' of ')), '50 of 1000');
    // The first batch's rows are answered while the next one runs.
    assert.deepEqual((await rowsHeld(table)).slice(0, 2), [[2, 'f1.tmp', 'Deleted'], [3, 'f2.tmp', 'Deleted']]);
    assert.equal(await textOf(page.getByRole('list', {name: 'Counts by status'})), '950 pending\n50 deleted');

    // Cancel has the focus that the Delete button had, and Enter presses it.
    const focused = () => page.evaluate(() => document.activeElement.textContent);
    await eventually(async () => assert.equal(await focused(), 'Cancel'));
    await page.keyboard.press('Enter');
    await visible(progress.getByRole('button', {name: 'Stopping…'}));
    const note = page.getByRole('status').getByText(/^You stopped the deletion/);
    await visible(note);
    await hidden(progress);
    await eventually(async () => assert.equal(await focused(), 'Dismiss'));

    const sent = batches(world);
    assert.equal(sent.length, 2);
    const done = sent.flat().length;
    assert.equal(await note.innerText(), `You stopped the deletion: ${(COUNT - done).toLocaleString('en-US')} ` +
                                         `entries were not touched. ${done} entries deleted.`);
    assert.equal(world.exists(`Scratch/f${done}.tmp`), false);
    assert.equal(world.exists(`Scratch/f${done + 1}.tmp`), true);
    // What was not touched stays selected, ready to go on.
    await visible(page.getByRole('button', {name: `Delete selected (${(COUNT - done).toLocaleString('en-US')})…`}));
  });
});

describe('many entries waiting in a background report', () => {
  const t = usePage({
    state: (world) => {
      const downloads = world.folder('Downloads');
      const results = Array.from({length: COUNT}, (_, i) => ({
        path: `${downloads}/old${i + 1}.iso`, name: `old${i + 1}.iso`, type: 'file', rule: 'Old',
        action: 'confirm_delete', status: 'pending'}));
      return {folders: [{path: downloads, rules: ['Old'], backgroundActive: true}],
              rules: [{name: 'Old', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'}],
              currentFolderPath: downloads,
              latestResults: [{folderPath: downloads, results, shown: false, timestamp: '2025-06-12 10:30:02'}]};
    },
  });

  it('lists them in the same table of rows in view, and the report too', async () => {
    const {page} = t;
    const waiting = page.getByRole('table', {name: 'Entries waiting for you'});
    await visible(waiting);
    assert.equal(await waiting.getAttribute('aria-rowcount'), String(COUNT + 1));
    assert.ok((await rowsHeld(waiting)).length < 60);
    await visible(page.getByRole('button', {name: /^Downloads/}).getByText('1,000 waiting'));

    const toggle = page.getByRole('button', {name: /^Report of/});
    assert.match(await toggle.innerText(), /1,000 entries · 1,000 pending/);
    await toggle.click();
    const report = page.getByRole('table', {name: /^Report of/});
    await visible(report);
    assert.equal(await report.getAttribute('aria-rowcount'), String(COUNT + 1));
    assert.ok((await report.locator('tbody tr').count()) < 60);
  });
});

describe('a run too large to keep', () => {
  const t = usePage();

  it('shows its first rows while it reads the rest, says while it is shown that it will not be kept, and after ' +
     'a restart what was lost', async () => {
    const {page, world} = t;
    const scratch = world.folder('Scratch');
    const count = 5001;
    for (let i = 1; i <= count; i++) world.file(`Scratch/f${i}.tmp`, {ageDays: 10});
    world.file('Scratch/keep.txt', {ageDays: 10});
    world.writeState({folders: [{path: scratch, rules: ['Temporary files', 'Others']}],
                      rules: [{name: 'Temporary files', namePattern: '*.tmp', action: 'confirm_delete'},
                              {name: 'Others', action: 'list'}]});
    await page.reload();
    const statusSeen = await noteResultsStatus(page);
    await page.getByRole('button', {name: 'Run now'}).click();
    const results = page.getByRole('region', {name: 'Results', exact: true});
    await visible(results.getByRole('table'));
    await visible(results.getByText('These 5,002 results are shown until Quillmere closes: a run of more than ' +
                                    '5,000 entries is not kept.', {exact: false}));
    const seen = await statusSeen();
    assert.deepEqual(seen[0], ['Running the rules…', 0]);
    assert.ok(seen.some(([text, rows]) => text === 'Reading 5,002 results…' && rows > 0), JSON.stringify(seen));
    await visible(results.getByText('5,001 pending', {exact: true}));

    await page.reload();
    await visible(results.getByText(/^The last Run now of this folder, at .*, found 5,002 entries \(5,001 of them waiting for you to confirm\)\. That was too many to keep when Quillmere closed, so they are not shown here\. Press Run now to list them again\.$/));
    assert.equal(await page.getByRole('table').count(), 0);
    await results.getByRole('button', {name: 'Dismiss'}).click();
    await hidden(results);
    await page.reload();
    await visible(page.getByRole('button', {name: 'Run now'}));
    assert.equal(await page.getByRole('region', {name: 'Results', exact: true}).count(), 0);
    assert.equal(world.callsOf('run_rules_table').length, 1);
  });
});
