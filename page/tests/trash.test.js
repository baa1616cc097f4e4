// The Trash, the preview and the history: what a run would do before it
// does it, confirmations that move to the Trash, putting back, the space
// freed, and waiting entries that only the history still holds.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const {describe, it} = require('node:test');
const {usePage, visible, hidden, textOf, tableRows, eventually} = require('./harness');

// The text of each cell of the table `tableName`, row by row.
async function cells(page, tableName) {
  const table = page.getByRole('table', {name: tableName});
  await visible(table);
  return table.locator('tbody tr').evaluateAll(
      (trs) => trs.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent.trim())));
}

// The rows of a results table: name, type, rule, action, size, age, status
// and the button beside it.
function rows(page, tableName) {
  return tableRows(page, tableName);
}

// A folder with one rule over `*.<ext>` files older than 30 days.
function oneRule(world, name, action, ext) {
  const folder = world.folder(name);
  world.writeState({folders: [{path: folder, rules: ['Old']}],
                    rules: [{name: 'Old', namePattern: `*.${ext}`, timeValue: 30, timeUnit: 'days', action}]});
  return folder;
}

// Downloads, whose rule moves to the Trash big.dmg (3 KB, 40 days old) and
// small.dmg (10 bytes, 50 days old), not new.dmg.
function bigAndSmall(world) {
  oneRule(world, 'Downloads', 'trash', 'dmg');
  world.file('Downloads/big.dmg', {ageDays: 40, content: 'x'.repeat(3000)});
  world.file('Downloads/small.dmg', {ageDays: 50, content: 'x'.repeat(10)});
  world.file('Downloads/new.dmg', {ageDays: 1});
}

describe('previews', () => {
  const t = usePage();

  it('shows what a run would do, with sizes and ages, sorted as asked, and acts on nothing', async () => {
    const {page, world} = t;
    bigAndSmall(world);
    await page.reload();

    await page.getByRole('button', {name: 'Preview', exact: true}).click();
    const name = 'Preview of the run';
    assert.deepEqual(await rows(page, name), [['big.dmg', 'File', 'Old', 'Move to Trash', '3 KB', '40 days', 'Preview'],
                                              ['small.dmg', 'File', 'Old', 'Move to Trash', '10 bytes', '50 days',
                                               'Preview']]);
    const card = page.getByRole('region', {name: 'Preview'});
    assert.equal(await textOf(card.locator('.total-size')), '3 KB in all');
    const sorts = [{by: 'size', order: ['big.dmg', 'small.dmg']}, {by: 'age', order: ['small.dmg', 'big.dmg']}];
    for (const c of sorts) {
      await card.getByLabel('Sort by').selectOption(c.by);
      await eventually(async () => assert.deepEqual((await rows(page, name)).map((r) => r[0]), c.order, c.by));
    }
    assert.equal(world.callsOf('run_rules_table').length, 0);
    assert.ok(world.exists('Downloads/big.dmg') && world.exists('Downloads/small.dmg'));
    assert.deepEqual(world.trashed(), []);
  });

  it('shows before a run that deletes at once what it would delete, and acts on nothing when cancelled', async () => {
    const {page, world} = t;
    oneRule(world, 'Downloads', 'delete', 'dmg');
    world.file('Downloads/old.dmg', {ageDays: 40, content: 'x'.repeat(2000)});
    world.file('Downloads/older.dmg', {ageDays: 60, content: 'x'.repeat(500)});
    await page.reload();

    await page.getByRole('button', {name: 'Run now'}).click();
    const dialog = page.getByRole('dialog', {name: 'Delete matches permanently?'});
    await visible(dialog);
    assert.match(await dialog.innerText(), /Right now that is 2 entries, 2\.5 KB in all/);
    assert.deepEqual(await dialog.getByRole('listitem').allInnerTexts(), ['old.dmg · 2 KB', 'older.dmg · 500 bytes']);
    await dialog.getByRole('button', {name: 'Cancel'}).click();
    await hidden(dialog);
    assert.equal(world.callsOf('run_rules_table').length, 0);
    assert.ok(world.exists('Downloads/old.dmg') && world.exists('Downloads/older.dmg'));
  });
});

describe('results of a run', () => {
  const t = usePage();

  it('show the size and age each entry had, sorted as asked, with the total, and are remembered', async () => {
    const {page, world} = t;
    bigAndSmall(world);
    await page.reload();

    await page.getByRole('button', {name: 'Run now'}).click();
    const name = 'Results of the run';
    const big = ['big.dmg', 'File', 'Old', 'Move to Trash', '3 KB', '40 days', 'Moved to Trash', 'Put back'];
    const small = ['small.dmg', 'File', 'Old', 'Move to Trash', '10 bytes', '50 days', 'Moved to Trash', 'Put back'];
    await eventually(async () => assert.deepEqual(await rows(page, name), [big, small]));
    const card = page.getByRole('region', {name: 'Results', exact: true});
    assert.equal(await textOf(card.locator('.total-size')), '3 KB in all');
    await card.getByLabel('Sort by').selectOption('size');
    await eventually(async () => assert.deepEqual(await rows(page, name), [big, small]));
    await card.getByLabel('Sort by').selectOption('age');
    await eventually(async () => assert.deepEqual(await rows(page, name), [small, big]));
    assert.deepEqual(world.trashed().sort(), ['big.dmg', 'small.dmg']);
    assert.equal(world.callsOf('run_rules_table').length, 1);

    // Remembered with their sizes; a run remembered without any shows none.
    await page.reload();
    await eventually(async () => assert.deepEqual(await rows(page, name), [big, small]));
    await page.evaluate(() => {
      const memory = JSON.parse(localStorage.getItem('quillmere.page'));
      for (const run of Object.values(memory.runs)) {
        for (const r of run.records) for (const m of ['size', 'ageFrom', 'ageDate', 'age']) delete r[m];
      }
      localStorage.setItem('quillmere.page', JSON.stringify(memory));
    });
    await page.reload();
    await eventually(async () => assert.deepEqual(await rows(page, name), [big, small].map(
        (r) => r.slice(0, 4).concat(r.slice(6)))));
    assert.equal(await card.locator('.total-size').count(), 0);
    assert.equal(world.callsOf('run_rules_table').length, 1);
  });
});

describe('the Trash', () => {
  const t = usePage();

  it('moves confirmed entries to the Trash unless told otherwise, and puts one back from the results', async () => {
    const {page, world} = t;
    oneRule(world, 'Scratch', 'confirm_delete', 'tmp');
    for (const n of ['a.tmp', 'b.tmp']) world.file(`Scratch/${n}`, {ageDays: 40});
    await page.reload();
    await page.getByRole('button', {name: 'Run now'}).click();
    await page.getByRole('checkbox', {name: 'Select a.tmp'}).check();
    await page.getByRole('button', {name: 'Delete selected (1)…'}).click();
    const dialog = page.getByRole('dialog', {name: 'Move 1 entry to the Trash?'});
    assert.equal(await dialog.getByRole('radio', {name: 'Move to Trash'}).isChecked(), true);
    await dialog.getByRole('button', {name: 'Move 1 entry to Trash'}).click();

    const status = () => page.getByRole('table', {name: 'Results of the run'}).locator('tbody tr').evaluateAll(
        (trs) => trs.map((r) => [r.querySelector('.col-name').textContent,
                                 r.querySelector('.col-status .badge').textContent]));
    await eventually(async () => assert.deepEqual(await status(), [['a.tmp', 'Moved to Trash'], ['b.tmp', 'Pending']]));
    assert.equal(world.exists('Scratch/a.tmp'), false);
    assert.deepEqual(world.trashed(), ['a.tmp']);
    assert.deepEqual(world.callsOf('confirm_deletions_in_run').map((c) => c.params[2]), ['trash']);
    await visible(page.getByRole('status').getByText('1 entry moved to the Trash.'));

    await page.getByRole('button', {name: 'Put back a.tmp'}).click();
    await eventually(async () => assert.deepEqual(await status(), [['a.tmp', 'Put back'], ['b.tmp', 'Pending']]));
    assert.ok(world.exists('Scratch/a.tmp'));
    assert.deepEqual(world.trashed(), []);
  });

  it('keeps an item in the Trash while something stands in its place, says why, and puts it back after', async () => {
    const {page, world} = t;
    oneRule(world, 'Scratch', 'trash', 'tmp');
    world.file('Scratch/a.tmp', {ageDays: 40, content: 'old'});
    await page.reload();
    await page.getByRole('button', {name: 'Run now'}).click();
    await visible(page.getByRole('button', {name: 'Put back a.tmp'}));
    await visible(page.getByRole('table', {name: 'Results of the run'}).getByText('Moved to Trash'));
    world.file('Scratch/a.tmp', {content: 'new'});

    await page.getByRole('button', {name: 'History', exact: true}).click();
    const trash = page.getByRole('table', {name: 'Items that can be put back'});
    await trash.getByRole('button', {name: 'Put back a.tmp'}).click();
    const alert = page.getByRole('alert').filter({hasText: 'stays in the Trash'});
    assert.match(await textOf(alert.locator('p')), /^“a\.tmp” stays in the Trash\. Something now stands in its place, at \/.*\/Scratch\/a\.tmp\.$/);
    assert.equal(fs.readFileSync(`${world.disk}/Scratch/a.tmp`, 'utf8'), 'new');
    assert.deepEqual(world.trashed(), ['a.tmp']);

    fs.rmSync(`${world.disk}/Scratch/a.tmp`);
    await trash.getByRole('button', {name: 'Put back a.tmp'}).click();
    await visible(page.getByText('Nothing that Quillmere moved to the Trash is still there.'));
    assert.equal(fs.readFileSync(`${world.disk}/Scratch/a.tmp`, 'utf8'), 'old');
  });

  it('shows an item moved to the Trash whose record was never written, and puts it back', async () => {
    const {page, world} = t;
    oneRule(world, 'Scratch', 'trash', 'tmp');
    world.file('Scratch/a.tmp', {ageDays: 40, content: 'old'});
    await page.reload();
    await page.getByRole('button', {name: 'Run now'}).click();
    await visible(page.getByRole('button', {name: 'Put back a.tmp'}));
    // As after a kill between the move and its record.
    world.writeHistory([]);
    await page.reload();
    await page.getByRole('button', {name: 'History', exact: true}).click();
    const trash = page.getByRole('table', {name: 'Items that can be put back'});
    assert.deepEqual((await cells(page, 'Items that can be put back')).map(([name, folder]) => [name, folder]),
                     [['a.tmp', 'Scratch']]);
    await trash.getByRole('button', {name: 'Put back a.tmp'}).click();
    await visible(page.getByText('Nothing that Quillmere moved to the Trash is still there.'));
    assert.equal(fs.readFileSync(`${world.disk}/Scratch/a.tmp`, 'utf8'), 'old');
    assert.deepEqual(world.trashed(), []);
  });

  it('puts back everything a run moved to the Trash, leaving in the Trash what something stands in the way of', async () => {
    const {page, world} = t;
    oneRule(world, 'Scratch', 'trash', 'tmp');
    for (const n of ['a.tmp', 'b.tmp', 'c.tmp']) world.file(`Scratch/${n}`, {ageDays: 40, content: n});
    await page.reload();
    await page.getByRole('button', {name: 'Run now'}).click();
    await visible(page.getByRole('button', {name: 'Put back c.tmp'}));
    world.file('Scratch/b.tmp', {content: 'new'});

    await page.getByRole('button', {name: 'History', exact: true}).click();
    const runs = page.getByRole('table', {name: 'Space freed by each run'});
    await runs.getByRole('button', {name: 'Put back all (3 items this run moved to the Trash)'}).click();
    const alert = page.getByRole('alert').filter({hasText: 'stays in the Trash'});
    assert.match(await textOf(alert.locator('p')),
                 new RegExp('^2 items are back in their place\\. 1 item stays in the Trash\\. Something now stands in ' +
                            'its place, at /.*/Scratch/b\\.tmp\\.$'));
    assert.deepEqual(world.trashed(), ['b.tmp']);
    assert.equal(fs.readFileSync(`${world.disk}/Scratch/a.tmp`, 'utf8'), 'a.tmp');
    assert.equal(fs.readFileSync(`${world.disk}/Scratch/b.tmp`, 'utf8'), 'new');
    assert.deepEqual(world.callsOf('put_back_all').map((c) => JSON.parse(c.params[0]).length), [3]);

    fs.rmSync(`${world.disk}/Scratch/b.tmp`);
    await runs.getByRole('button', {name: 'Put back all (1 item this run moved to the Trash)'}).click();
    await visible(page.getByRole('status').getByText('1 item is back in its place.'));
    await visible(page.getByText('Nothing that Quillmere moved to the Trash is still there.'));
    assert.equal(await runs.getByRole('button').count(), 0);
    assert.equal(fs.readFileSync(`${world.disk}/Scratch/b.tmp`, 'utf8'), 'b.tmp');
  });
});

describe('a name that is not UTF-8', () => {
  const t = usePage();

  it('is put back from the History view, the very item with the very name', async () => {
    const {page, world} = t;
    oneRule(world, 'Scratch', 'trash', 'tmp');
    // "caf", the byte 0xFF, ".tmp": a name Linux allows and no text holds.
    const name = Buffer.concat([Buffer.from('caf'), Buffer.from([0xff]), Buffer.from('.tmp')]);
    const file = Buffer.concat([Buffer.from(`${world.disk}/Scratch/`), name]);
    fs.writeFileSync(file, 'mine');
    const old = new Date(Date.now() - 40 * 24 * 60 * 60 * 1000);
    fs.utimesSync(file, old, old);
    await page.reload();
    await page.getByRole('button', {name: 'Run now'}).click();
    await visible(page.getByRole('table', {name: 'Results of the run'}).getByText('Moved to Trash'));
    assert.equal(fs.existsSync(file), false);

    await page.getByRole('button', {name: 'History', exact: true}).click();
    const trash = page.getByRole('table', {name: 'Items that can be put back'});
    await trash.getByRole('button', {name: /^Put back caf/}).click();
    await visible(page.getByRole('status').getByText(/is back in its place/));
    assert.equal(fs.readFileSync(file, 'utf8'), 'mine');
    assert.deepEqual(world.trashed(), []);
  });
});

describe('the History view', () => {
  const t = usePage();

  it('adds up the space freed by each run and in all, and lists what can be put back', async () => {
    const {page, world} = t;
    const downloads = world.folder('Downloads');
    const desktop = world.folder('Desktop');
    world.writeState({folders: [{path: downloads, rules: []}, {path: desktop, rules: []}], rules: []});
    const act = (time, folder, name, outcome, size, extra = {}) =>
      Object.assign({time, folder, path: `${folder}/${name}`, rule: 'Old', outcome, size}, extra);
    const trash = (name) => ({trash: {files: `${world.home}/.local/share/Trash/files/${name}`,
                                      info: `${world.home}/.local/share/Trash/info/${name}.trashinfo`}});
    world.writeHistory([
      act('2026-01-05T10:00:00Z', downloads, 'a.iso', 'deleted', 1000, {run: 'r1'}),
      act('2026-01-05T10:00:01Z', downloads, 'b.iso', 'deleted', 2500, {run: 'r1'}),
      act('2026-01-06T10:00:00Z', desktop, 'c.png', 'trashed', 500, trash('c.png')),
      act('2026-01-06T10:00:00Z', desktop, 'd.png', 'trashed', 700, trash('d.png')),
      act('2026-01-06T10:00:00Z', desktop, 'e.png', 'failed', null, {reason: 'Permission denied'}),
      {time: '2026-01-06T10:30:00Z', folder: desktop, report: {folderPath: desktop, results: [], shown: false,
                                                               timestamp: '2026-01-06 10:30:00'}},
      act('2026-01-07T10:00:00Z', desktop, 'd.png', 'restored', 700, trash('d.png')),
      act('2026-01-08T10:00:00Z', downloads, 'f.iso', 'deleted', null),
    ]);
    await page.reload();
    await page.getByRole('button', {name: 'History', exact: true}).click();
    await visible(page.getByRole('heading', {level: 1, name: 'History'}));

    assert.equal(await textOf(page.locator('.freed-total')), '4 KB freed in all');
    await visible(page.getByText('1 entry removed without a recorded size is not counted.'));
    // Newest first; the times are left out, as they show in the local format.
    assert.deepEqual((await cells(page, 'Space freed by each run')).map((r) => r.slice(1)),
                     [['Downloads', '1 deleted', 'Size unknown', ''],
                      ['Desktop', '1 put back', '0 bytes freed', ''],
                      ['Desktop', '2 moved to the Trash · 1 failed', '500 bytes freed', 'Put back all'],
                      ['Downloads', '2 deleted', '3.5 KB freed', '']]);
    assert.deepEqual((await cells(page, 'Items that can be put back')).map(([name, folder, , size]) => [name, folder, size]),
                     [['c.png', 'Desktop', '500 bytes']]);
  });
});

describe('a long history', () => {
  const t = usePage();

  // 120 runs of Downloads, oldest first, each of which moved one
  // file-034.log to the Trash from a folder of its own (d1 ... d120).
  function longHistory(world) {
    const downloads = world.folder('Downloads');
    world.writeState({folders: [{path: downloads, rules: []}], rules: []});
    const files = `${world.home}/.local/share/Trash/files`;
    world.writeHistory(Array.from({length: 120}, (_, i) => ({
      time: new Date(Date.UTC(2026, 0, 1) + i * 60000).toISOString().slice(0, 19) + 'Z', folder: downloads,
      path: `${downloads}/d${i + 1}/file-034.log`, rule: 'Old', outcome: 'trashed', size: 100, run: `r${i + 1}`,
      trash: {files: `${files}/file-034.${i + 1}.log`, info: `${files}/../info/file-034.${i + 1}.log.trashinfo`}})));
  }

  it('pages through every run and every item that can be put back, each named by its path in its folder', async () => {
    const {page, world} = t;
    longHistory(world);
    await page.reload();
    await page.getByRole('button', {name: 'History', exact: true}).click();
    const runs = page.getByRole('region', {name: 'Space freed'});
    const items = page.getByRole('region', {name: 'In the Trash'});
    const names = () => cells(page, 'Items that can be put back').then((r) => r.map((c) => c[0]));
    const runCount = async () => (await cells(page, 'Space freed by each run')).length;

    await visible(runs.getByText('Runs 1–50 of 120, newest first'));
    assert.equal(await runCount(), 50);
    assert.deepEqual((await names()).slice(0, 2), ['d120/file-034.log', 'd119/file-034.log']);
    await visible(items.getByText('Items 1–100 of 120, newest first'));
    assert.equal(await runs.getByRole('button', {name: 'Newer runs'}).getAttribute('aria-disabled'), 'true');

    const older = runs.getByRole('button', {name: 'Older runs'});
    await older.click();
    await visible(runs.getByText('Runs 51–100 of 120, newest first'));
    await older.click();
    await visible(runs.getByText('Runs 101–120 of 120, newest first'));
    assert.equal(await runCount(), 20);
    // The oldest run is there, with its button, and the focus stays on the pager.
    assert.equal(await runs.getByRole('button', {name: /^Put back all/}).count(), 20);
    assert.equal(await older.getAttribute('aria-disabled'), 'true');
    await eventually(async () =>
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Older runs'));
    await page.keyboard.press('Enter');
    await visible(runs.getByText('Runs 101–120 of 120, newest first'));

    await items.getByRole('button', {name: 'Older items'}).click();
    await visible(items.getByText('Items 101–120 of 120, newest first'));
    assert.deepEqual((await names()).slice(-2), ['d2/file-034.log', 'd1/file-034.log']);
    await visible(items.getByRole('button', {name: 'Put back d1/file-034.log'}));
    await runs.getByRole('button', {name: 'Newer runs'}).click();
    await visible(runs.getByText('Runs 51–100 of 120, newest first'));
  });

  it('shows the folders without waiting for the history', async () => {
    const {page, world} = t;
    longHistory(world);
    world.delayCalls('read_history', 3000);
    await page.reload();
    await visible(page.getByRole('heading', {level: 1, name: 'Downloads'}));
    assert.equal(world.callsOf('read_history').length, 0, 'the history has not arrived yet');
    await eventually(() => assert.equal(world.callsOf('read_history').length, 1));
  });
});

describe('the waiting list', () => {
  const t = usePage();

  // A local "YYYY-MM-DD HH:MM:SS" and the UTC time a minute later.
  const local = (d) => new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 19).replace('T', ' ');
  const utcAfter = (d) => new Date(d.getTime() + 60000).toISOString().slice(0, 19) + 'Z';

  // Two background reports of Downloads in the history only (the state file
  // kept other folders' reports instead), the newer one answered in part by
  // later confirmations. `inState`: the state file holds the newer report
  // too, where the page recorded that a.iso was deleted.
  const cases = [
    {name: 'shows the pending entries of a report only the history holds, less those confirmed since',
     inState: false, waiting: [['a.iso', 'Pending'], ['c.iso', 'Failed']], badge: '2 waiting'},
    {name: 'shows an entry of a report in both once, as the state file has it',
     inState: true, waiting: [['c.iso', 'Failed']], badge: '1 waiting'},
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const {page, world} = t;
      const downloads = world.folder('Downloads');
      const desktop = world.folder('Desktop');
      const rec = (name, status) => ({path: `${downloads}/${name}`, name, type: 'file', rule: 'Old',
                                      action: status === 'listed' ? 'list' : 'confirm_delete', status});
      const older = new Date(2026, 0, 5, 10, 0, 2);
      const newer = new Date(2026, 0, 5, 10, 30, 2);
      const report = (d, results) => ({folderPath: downloads, results, shown: false, timestamp: local(d)});
      const latest = [rec('a.iso', 'pending'), rec('b.iso', 'pending'), rec('c.iso', 'pending'),
                      rec('d.txt', 'listed')];
      const elsewhere = {folderPath: desktop, results: [], shown: false, timestamp: local(newer)};
      world.writeState({
        folders: [{path: downloads, rules: ['Old']}, {path: desktop, rules: ['Old']}],
        rules: [{name: 'Old', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'}],
        currentFolderPath: downloads,
        latestResults: c.inState ?
            [elsewhere, report(newer, [rec('a.iso', 'deleted')].concat(latest.slice(1)))] : [elsewhere],
      });
      const confirmed = (name, outcome) => ({time: utcAfter(newer), folder: downloads, path: `${downloads}/${name}`,
                                             rule: 'confirmed', outcome, size: null});
      world.writeHistory([
        {time: utcAfter(older), folder: downloads, report: report(older, [rec('x.iso', 'pending')])},
        {time: utcAfter(newer), folder: downloads, report: report(newer, latest.concat(rec('a.iso', 'pending')))},
        Object.assign(confirmed('b.iso', 'trashed'), {trash: {files: '/t/files/b.iso', info: '/t/info/b.iso.trashinfo'}}),
        Object.assign(confirmed('c.iso', 'failed'), {reason: 'Permission denied'}),
      ]);
      await page.reload();

      const table = page.getByRole('table', {name: 'Entries waiting for you'});
      await eventually(async () => assert.deepEqual(
          await table.locator('tbody tr').evaluateAll((trs) => trs.map(
              (r) => [r.querySelector('.col-name').textContent, r.querySelector('.col-status .badge').textContent])),
          c.waiting));
      assert.equal(await textOf(page.getByRole('button', {name: /^Downloads/}).locator('.badge')), c.badge);
    });
  }
});
