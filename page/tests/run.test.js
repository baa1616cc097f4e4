// Running a folder's rules on demand, and confirming pending deletions.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const {usePage, visible, hidden, textOf, tableRows, eventually, writeRule, addFolder, choosePermanentDeletion} =
    require('./harness');

// The rows of the results table as [name, type, rule, action, status].
function resultRows(page, tableName = 'Results of the run') {
  return tableRows(page, tableName, {without: ['col-size']});
}

function byName(rows) {
  return [...rows].sort((a, b) => (a[0] < b[0] ? -1 : 1));
}

describe('running a folder\'s rules', () => {
  const t = usePage();

  it('adds a folder, writes two rules, assigns them, runs and shows the results', async () => {
    const {page, world} = t;
    const downloads = world.folder('Downloads');
    world.file('Downloads/Xcode.dmg', {ageDays: 40});
    world.file('Downloads/report.pdf', {ageDays: 40});
    world.file('Downloads/fresh.txt', {ageDays: 1});
    world.file('Downloads/Old stuff/a.txt', {ageDays: 50});
    world.age('Downloads/Old stuff', 50);

    await addFolder(page, world, downloads);
    await writeRule(page, {name: 'Old installers', pattern: '*.dmg', age: '30', action: 'Ask before deleting',
                           useHere: false});
    await visible(page.getByRole('checkbox', {name: 'Old installers'}));
    await writeRule(page, {name: 'Old files', age: '30', action: 'List only', useHere: false});

    // Ticked in the other order: the run still follows the rule list.
    await page.getByRole('checkbox', {name: 'Old files'}).check();
    await page.getByRole('checkbox', {name: 'Old installers'}).check();
    await visible(page.getByText('2 rules will run on this folder.'));
    await page.getByRole('button', {name: 'Run now'}).click();

    const rows = await resultRows(page);
    assert.deepEqual(byName(rows), [
      ['Old stuff', 'Folder', 'Old files', 'List only', 'Listed'],
      ['Xcode.dmg', 'File', 'Old installers', 'Ask before deleting', 'Pending'],
      ['report.pdf', 'File', 'Old files', 'List only', 'Listed'],
    ]);
    const counts = page.getByRole('list', {name: 'Counts by status'});
    assert.equal(await textOf(counts.getByText('1 pending')), '1 pending');
    assert.equal(await textOf(counts.getByText('2 listed')), '2 listed');

    const [run] = world.callsOf('run_rules_table');
    assert.equal(run.params[0], downloads);
    assert.deepEqual(JSON.parse(run.params[1]).map((r) => r.name), ['Old installers', 'Old files']);

    const state = world.readState();
    assert.equal(state.currentFolderPath, downloads);
    assert.deepEqual(state.folders, [{path: downloads, rules: ['Old files', 'Old installers'], backgroundActive: false}]);
    assert.deepEqual(state.rules, [
      {name: 'Old installers', namePattern: '*.dmg', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'},
      {name: 'Old files', timeValue: 30, timeUnit: 'days', action: 'list'},
    ]);
    assert.ok(world.exists('Downloads/Xcode.dmg'), 'a pending entry stays until confirmed');
  });

  it('says plainly that nothing matched', async () => {
    const {page, world} = t;
    const music = world.folder('Music');
    world.file('Music/song.mp3', {ageDays: 400});
    world.writeState({folders: [{path: music, rules: ['Archives']}],
                      rules: [{name: 'Archives', namePattern: '*.zip', action: 'list'}]});
    await page.reload();
    await page.getByRole('button', {name: 'Run now'}).click();
    await visible(page.getByText('Nothing matched.'));
    assert.equal(await page.getByRole('table').count(), 0);
  });

  it('does not start the same run twice and shows that it is running', async () => {
    const {page, world} = t;
    const music = world.folder('Music');
    world.file('Music/song.mp3', {ageDays: 400});
    world.writeState({folders: [{path: music, rules: ['All']}], rules: [{name: 'All', action: 'list'}]});
    await page.reload();
    const run = page.getByRole('button', {name: 'Run now'});
    await visible(run);
    world.delayCalls('run_rules_table', 1500);
    await run.evaluate((button) => {
      button.click();
      button.click();
    });
    const busy = page.getByRole('button', {name: 'Running…'});
    await visible(busy);
    assert.equal(await busy.isDisabled(), true);
    assert.equal(await busy.getAttribute('aria-busy'), 'true');
    // Where the results will be, the run says that it runs, with nothing to select yet.
    const results = page.getByRole('region', {name: 'Results', exact: true});
    await visible(results.getByRole('status').getByText('Running the rules…', {exact: true}));
    assert.equal(await results.getByRole('table').count(), 0);
    assert.equal(await results.getByRole('button').count(), 0);
    await visible(page.getByRole('table', {name: 'Results of the run'}));
    await hidden(results.getByText('Running the rules…'));
    assert.equal(world.callsOf('run_rules_table').length, 1);
  });
});

describe('pending deletions', () => {
  const t = usePage();

  async function runPending(page, world) {
    const tmp = world.folder('Scratch');
    for (const n of ['a.tmp', 'b.tmp', 'c.tmp']) world.file(`Scratch/${n}`, {ageDays: 10});
    world.writeState({folders: [{path: tmp, rules: ['Temporary files']}],
                      rules: [{name: 'Temporary files', namePattern: '*.tmp', timeValue: 7, timeUnit: 'days',
                               action: 'confirm_delete'}]});
    await page.reload();
    await page.getByRole('button', {name: 'Run now'}).click();
    await visible(page.getByRole('table', {name: 'Results of the run'}));
  }

  it('deletes two selected entries after a confirmation that names how many', async () => {
    const {page, world} = t;
    await runPending(page, world);
    await page.getByRole('checkbox', {name: 'Select a.tmp'}).check();
    await page.getByRole('checkbox', {name: 'Select c.tmp'}).check();
    await page.getByRole('button', {name: 'Delete selected (2)…'}).click();
    await choosePermanentDeletion(page);

    const dialog = page.getByRole('dialog', {name: 'Delete 2 entries permanently?'});
    await visible(dialog);
    await dialog.getByRole('button', {name: 'Delete 2 entries'}).click();
    await hidden(dialog);

    await eventually(async () => assert.deepEqual(byName(await resultRows(page)).map((r) => r[4]),
                                                  ['Deleted', 'Pending', 'Deleted']));
    assert.equal(world.exists('Scratch/a.tmp'), false);
    assert.equal(world.exists('Scratch/b.tmp'), true);
    assert.equal(world.exists('Scratch/c.tmp'), false);
    // One confirmation of the two entries as listed, in the table's order.
    assert.deepEqual(world.callsOf('confirm_deletions_in_run').map((c) => JSON.parse(c.params[1]).map((e) => e.path)),
                     [[`${world.disk}/Scratch/a.tmp`, `${world.disk}/Scratch/c.tmp`]]);
    await visible(page.getByRole('checkbox', {name: 'Select b.tmp'}));
  });

  it('deletes nothing when the confirmation is cancelled', async () => {
    const {page, world} = t;
    await runPending(page, world);
    await page.getByRole('button', {name: 'Select all'}).click();
    await page.getByRole('button', {name: 'Delete selected (3)…'}).click();
    const dialog = page.getByRole('dialog', {name: 'Move 3 entries to the Trash?'});
    await dialog.getByRole('button', {name: 'Cancel'}).click();
    await hidden(dialog);
    assert.equal(world.callsOf('confirm_deletions_in_run').length, 0);
    for (const n of ['a.tmp', 'b.tmp', 'c.tmp']) assert.ok(world.exists(`Scratch/${n}`), n);
  });

  it('selects all pending entries and none again', async () => {
    const {page, world} = t;
    await runPending(page, world);
    const boxes = page.getByRole('checkbox', {name: /^Select .*\.tmp$/});
    await page.getByRole('button', {name: 'Select all'}).click();
    await eventually(async () => assert.deepEqual(await boxes.evaluateAll((b) => b.map((x) => x.checked)), [true, true, true]));
    await page.getByRole('button', {name: 'Select none'}).click();
    await eventually(async () => assert.deepEqual(await boxes.evaluateAll((b) => b.map((x) => x.checked)), [false, false, false]));
    assert.equal(await page.getByRole('button', {name: 'Delete selected (0)…'}).isDisabled(), true);
  });
});

describe('results after the rules change', () => {
  const t = usePage();

  it('marks a run’s results and a preview out of date once the folder’s rules change, also after a reload',
     async () => {
       const {page, world} = t;
       const downloads = world.folder('Downloads');
       world.file('Downloads/notes.txt', {ageDays: 40});
       world.file('Downloads/new.txt', {ageDays: 1});
       world.writeState({folders: [{path: downloads, rules: ['Old']}],
                         rules: [{name: 'Old', timeValue: 30, timeUnit: 'days', action: 'list'},
                                 {name: 'New', timeValue: 0, timeUnit: 'days', action: 'list'}]});
       await page.reload();
       const results = page.getByRole('region', {name: 'Results', exact: true});
       const preview = page.getByRole('region', {name: 'Preview'});
       const stale = (card) => card.getByRole('status').filter({hasText: /^The rules for this folder have changed/});

       await page.getByRole('button', {name: 'Run now'}).click();
       assert.deepEqual((await resultRows(page)).map((r) => r[0]), ['notes.txt']);
       await page.getByRole('button', {name: 'Preview', exact: true}).click();
       await visible(preview.getByRole('table'));
       assert.equal(await stale(results).count(), 0);

       // Another rule ticked: both were made with the rules as they were.
       await page.getByRole('checkbox', {name: 'New'}).check();
       await visible(stale(results).getByText(/since this run, so these results may no longer be what they select/));
       await visible(stale(preview).getByText(/since this preview\. Press Preview to see what they would do now\./));
       await page.getByRole('button', {name: 'Preview', exact: true}).click();
       await hidden(stale(preview));
       await page.reload();
       await visible(stale(results));

       // A change of the rule itself counts as well; a new run is up to date.
       await page.getByRole('button', {name: 'Run now'}).click();
       await hidden(stale(results));
       await page.getByRole('button', {name: 'Edit rule “Old”'}).click();
       await page.getByRole('dialog', {name: 'Edit rule “Old”'}).getByLabel('Minimum age').fill('60');
       await page.getByRole('button', {name: 'Save rule'}).click();
       await visible(stale(results));
     });
});

describe('rules that delete immediately', () => {
  const t = usePage();

  it('asks before a run that deletes, and runs nothing when the user cancels', async () => {
    const {page, world} = t;
    const downloads = world.folder('Downloads');
    world.file('Downloads/old.dmg', {ageDays: 40});
    world.writeState({folders: [{path: downloads, rules: ['Installers']}],
                      rules: [{name: 'Installers', namePattern: '*.dmg', action: 'delete'}]});
    await page.reload();

    await page.getByRole('button', {name: 'Run now'}).click();
    const dialog = page.getByRole('dialog', {name: 'Delete matches permanently?'});
    await visible(dialog);
    await visible(dialog.getByText('Installers'));
    await dialog.getByRole('button', {name: 'Cancel'}).click();
    await hidden(dialog);
    assert.equal(world.callsOf('run_rules_table').length, 0);
    assert.ok(world.exists('Downloads/old.dmg'));

    await page.getByRole('button', {name: 'Run now'}).click();
    await dialog.getByRole('button', {name: 'Run and delete'}).click();
    assert.deepEqual(await resultRows(page), [['old.dmg', 'File', 'Installers', 'Delete immediately', 'Deleted']]);
    assert.equal(world.exists('Downloads/old.dmg'), false);
  });

  it('runs without asking when such a rule would delete nothing right now', async () => {
    const {page, world} = t;
    const downloads = world.folder('Downloads');
    world.file('Downloads/notes.txt', {ageDays: 40});
    world.writeState({folders: [{path: downloads, rules: ['Installers', 'Everything']}],
                      rules: [{name: 'Installers', namePattern: '*.dmg', action: 'delete'},
                              {name: 'Everything', action: 'list'}]});
    await page.reload();

    await page.getByRole('button', {name: 'Run now'}).click();
    assert.deepEqual(await resultRows(page), [['notes.txt', 'File', 'Everything', 'List only', 'Listed']]);
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.equal(world.callsOf('preview_rules_table').length, 1);
    assert.equal(world.callsOf('run_rules_table').length, 1);
  });

  it('asks before turning on background runs for a folder with such a rule', async () => {
    const {page, world} = t;
    const downloads = world.folder('Downloads');
    world.writeState({folders: [{path: downloads, rules: ['Installers'], backgroundActive: false}],
                      rules: [{name: 'Installers', namePattern: '*.dmg', action: 'delete'}]});
    await page.reload();
    const toggle = page.getByRole('switch', {name: 'Background runs', exact: true});
    await toggle.click();
    const dialog = page.getByRole('dialog', {name: 'Delete in the background?'});
    await dialog.getByRole('button', {name: 'Cancel'}).click();
    await eventually(async () => assert.equal(await toggle.isChecked(), false));
    assert.equal(world.callsOf('save_state_if_unchanged').length, 0);

    await toggle.click();
    await dialog.getByRole('button', {name: 'Turn on background runs'}).click();
    await eventually(() => assert.equal(world.readState().folders[0].backgroundActive, true));
    await eventually(async () => assert.equal(await toggle.isChecked(), true));
  });
});

describe('choosing another folder', () => {
  function twoFolders(world) {
    const a = world.folder('Downloads');
    const b = world.folder('Desktop');
    world.file('Downloads/a.tmp', {ageDays: 40});
    world.file('Desktop/b.tmp', {ageDays: 40});
    return {
      folders: [{path: a, rules: ['Old']}, {path: b, rules: ['Old']}],
      rules: [{name: 'Old', timeValue: 30, timeUnit: 'days', action: 'list'}],
      currentFolderPath: a,
      latestResults: [],
    };
  }
  const t = usePage({state: twoFolders});

  it('shows it at once, so that Run now runs the folder in view while the choice is saved', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {level: 1, name: 'Downloads'}));
    world.delayCalls('save_state_if_unchanged', 1500);
    await page.getByRole('button', {name: /^Desktop/}).click();
    // At once, while the choice is still being saved.
    await page.getByRole('button', {name: 'Run now'}).click();
    await visible(page.getByRole('heading', {level: 1, name: 'Desktop'}));
    await eventually(() => assert.equal(world.callsOf('run_rules_table').length, 1));
    assert.equal(world.callsOf('run_rules_table')[0].params[0], `${world.disk}/Desktop`);
  });
});
