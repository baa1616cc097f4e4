// The entries that background runs hold for the user: one list across
// reports, answered everywhere by one confirmation, failures with their
// reasons and a retry.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const {usePage, visible, hidden, eventually, choosePermanentDeletion} = require('./harness');

function record(world, name, status, action = 'confirm_delete') {
  return {path: `${world.disk}/Downloads/${name}`, name, type: 'file', rule: 'Old', action, status};
}

// Three background runs that each found the same two entries, the last one
// a kept entry too; and a folder whose only report holds a kept entry.
function repeatedReports(world) {
  for (const name of ['a.iso', 'b.iso', 'c.iso']) world.file(`Downloads/${name}`, {ageDays: 40});
  const downloads = world.folder('Downloads');
  const desktop = world.folder('Desktop');
  const both = () => [record(world, 'b.iso', 'pending'), record(world, 'a.iso', 'pending')];
  return {
    folders: [{path: downloads, rules: ['Old'], backgroundActive: true, lastRun: '2025-06-12 10:30:00'},
              {path: desktop, rules: ['Old'], backgroundActive: true, lastRun: '2025-06-12 10:30:00'}],
    rules: [{name: 'Old', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'}],
    currentFolderPath: downloads,
    latestResults: [
      {folderPath: downloads, results: both(), shown: false, timestamp: '2025-06-12 09:30:02'},
      {folderPath: downloads, results: both(), shown: false, timestamp: '2025-06-12 10:00:02'},
      {folderPath: downloads, results: both().concat(record(world, 'c.iso', 'keep', 'keep')), shown: false,
       timestamp: '2025-06-12 10:30:02'},
      {folderPath: desktop, results: [{path: `${desktop}/kept.txt`, name: 'kept.txt', type: 'file', rule: 'Old',
                                       action: 'keep', status: 'keep'}],
       shown: false, timestamp: '2025-06-12 10:30:03'},
    ],
  };
}

async function waitingRows(page) {
  const table = page.getByRole('table', {name: 'Entries waiting for you'});
  await visible(table);
  return table.locator('tbody tr').evaluateAll(
      (rows) => rows.map((r) => [r.querySelector('.col-name').textContent, r.querySelector('.col-status .badge').textContent]));
}

async function confirmDeletion(page, count) {
  const entries = count === 1 ? '1 entry' : `${count} entries`;
  await page.getByRole('button', {name: `Delete selected (${count})…`}).click();
  await choosePermanentDeletion(page);
  const dialog = page.getByRole('dialog', {name: `Delete ${entries} permanently?`});
  await dialog.getByRole('button', {name: `Delete ${entries}`}).click();
  await hidden(dialog);
}

describe('entries waiting for the user', () => {
  const t = usePage({state: repeatedReports});

  it('lists each waiting entry once across reports and counts entries on the folder', async () => {
    const {page} = t;
    assert.deepEqual(await waitingRows(page), [['a.iso', 'Pending'], ['b.iso', 'Pending']]);
    await visible(page.getByRole('button', {name: /^Downloads/}).getByText('2 waiting'));
    assert.equal(await page.getByRole('button', {name: /^Report of/}).count(), 3);
  });

  it('answers a confirmed entry in every report, and it waits no more', async () => {
    const {page, world} = t;
    await page.getByRole('table', {name: 'Entries waiting for you'}).getByRole('checkbox', {name: 'Select a.iso'}).check();
    await confirmDeletion(page, 1);

    await visible(page.getByRole('status').getByText('1 entry deleted.'));
    await eventually(() => assert.deepEqual(
        world.readState().latestResults.slice(0, 3).map((r) => r.results.map((x) => `${x.name} ${x.status}`)),
        [['b.iso pending', 'a.iso deleted'], ['b.iso pending', 'a.iso deleted'],
         ['b.iso pending', 'a.iso deleted', 'c.iso keep']]));
    assert.equal(world.exists('Downloads/a.iso'), false);
    assert.deepEqual(await waitingRows(page), [['a.iso', 'Deleted'], ['b.iso', 'Pending']]);
    await visible(page.getByRole('button', {name: /^Downloads/}).getByText('1 waiting'));

    // After a reload only what still waits is listed.
    await page.reload();
    assert.deepEqual(await waitingRows(page), [['b.iso', 'Pending']]);
  });

  it('does not mark a report of kept entries as new', async () => {
    const {page} = t;
    const desktop = page.getByRole('button', {name: /^Desktop/});
    await visible(desktop);
    assert.equal(await desktop.locator('.badge').count(), 0);
    await desktop.click();
    await visible(page.getByRole('heading', {level: 1, name: 'Desktop'}));
    const toggle = page.getByRole('button', {name: /^Report of/});
    await visible(toggle);
    assert.equal(await toggle.getByText('New').count(), 0);
    assert.equal(await page.getByRole('table', {name: 'Entries waiting for you'}).count(), 0);
  });
});

describe('deletions that fail', () => {
  const t = usePage({state: repeatedReports});

  it('shows why an entry could not be deleted, beside it, and deletes it on Retry', async () => {
    const {page, world} = t;
    // The back end deletes all but b.iso, which it says it may not.
    world.fakes.set('confirm_deletions_in_run', async (params) => {
      const entries = JSON.parse(params[1]);
      const others = entries.filter((e) => !e.path.endsWith('/b.iso'));
      const [ok, answer] = await world.runBridge('confirm_deletions_in_run',
                                                 [params[0], JSON.stringify(others), params[2], params[3]]);
      if (!ok) return [ok, answer];
      return [true, {run: answer.run, outcomes: entries.map((e) => e.path.endsWith('/b.iso') ?
          {path: e.path, outcome: 'failed', reason: 'Operation not permitted'} :
          answer.outcomes.find((o) => o.path === e.path))}];
    });
    await page.getByRole('button', {name: 'Select all'}).click();
    await confirmDeletion(page, 2);

    const note = page.getByRole('alert').filter({hasText: '1 entry could not be deleted'});
    await visible(note);
    assert.equal(await note.locator('p').innerText(), '1 entry deleted. 1 entry could not be deleted. You have no permission to ' +
                 'change it (Operation not permitted). Fix that, then press Retry.');
    const table = page.getByRole('table', {name: 'Entries waiting for you'});
    const failed = table.getByRole('row', {name: /b\.iso/});
    await visible(failed.getByText('Operation not permitted'));
    assert.deepEqual(await waitingRows(page), [['a.iso', 'Deleted'], ['b.iso', 'Failed']]);
    await eventually(() => assert.deepEqual(world.readState().latestResults[2].results.map((x) => x.status),
                                            ['failed', 'deleted', 'keep']));
    assert.ok(world.exists('Downloads/b.iso'));

    world.restoreCalls('confirm_deletions_in_run');
    await failed.getByRole('button', {name: 'Retry deleting b.iso'}).click();
    await eventually(async () => assert.deepEqual(await waitingRows(page), [['a.iso', 'Deleted'], ['b.iso', 'Deleted']]));
    assert.equal(world.exists('Downloads/b.iso'), false);
    await eventually(() => assert.deepEqual(world.readState().latestResults[2].results.map((x) => x.status),
                                            ['deleted', 'deleted', 'keep']));
    await hidden(page.getByRole('button', {name: /^Downloads/}).getByText(/waiting/));
  });

  it('shows a message in view however far the pane is scrolled', async () => {
    const {page, world} = t;
    const last = page.getByRole('button', {name: /^Report of Jun 12, 2025, 9:30 AM/});
    // The page is drawn again when the history arrives.
    await eventually(() => last.scrollIntoViewIfNeeded({timeout: 1000}));
    assert.ok(await page.locator('.main-scroll').evaluate((e) => e.scrollTop > 0), 'the pane is scrolled');
    world.answerCalls('save_state_if_unchanged', {saved: false, changed: false});
    await last.click();
    const alert = page.getByRole('alert').filter({hasText: 'could not be saved'});
    await visible(alert);
    const box = await alert.boundingBox();
    const view = page.viewportSize();
    assert.ok(box.y >= 0 && box.y + box.height <= view.height, `the message is in view: ${JSON.stringify(box)}`);
  });
});
