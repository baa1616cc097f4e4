// What the page shows, derived without a browser from a document and the
// page's own state.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const V = require('../js/module.js').load('quillmereViewModel');

const rec = (name, status, extra = {}) =>
  Object.assign({path: `/u/Downloads/${name}`, name, type: 'file', rule: 'Old', action: 'confirm_delete', status},
                extra);

function docWith(results) {
  return {
    folders: [{path: '/u/Downloads', rules: ['Old'], backgroundActive: true}, {path: '/u/Desktop', rules: []}],
    rules: [{name: 'Old', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'}],
    currentFolderPath: '/u/Downloads',
    latestResults: [{folderPath: '/u/Downloads', results, shown: false, timestamp: '2025-01-01 10:00:02'}],
  };
}

// The view model of a loaded page showing `doc`.
function viewOf(doc, setUp = () => {}) {
  const ui = V.initialUi();
  ui.loaded = true;
  setUp(ui);
  const views = V.createViewModel(ui, () => doc);
  return {ui, views, vm: views.view()};
}

describe('the view model', () => {
  it('badges a folder with what waits for the user, and lists it once in name order', () => {
    const {vm} = viewOf(docWith([rec('b', 'pending'), rec('a10', 'pending'), rec('a9', 'failed'), rec('c', 'listed')]));
    assert.deepEqual(vm.folders.map((f) => [f.name, f.waitingText, f.selected, f.backgroundOn]),
                     [['Downloads', '3 waiting', true, true], ['Desktop', '0 waiting', false, false]]);
    const waiting = vm.folder.waiting;
    assert.deepEqual(Array.from({length: waiting.length}, (_, i) => waiting.rowAt(i).name), ['a9', 'a10', 'b']);
    assert.equal(waiting.pendingText, '2 pending deletions wait for you');
    assert.deepEqual(vm.folder.reports.map((r) => r.summary), ['4 entries · 2 pending · 1 failed · 1 listed']);
  });

  it('shows a run\'s results with their counts, and only pending entries as selectable', () => {
    const records = [rec('x', 'listed', {action: 'list'}), rec('y', 'pending'), rec('z', 'deleted', {action: 'delete'})];
    const {vm} = viewOf(docWith([]), (ui) => ui.runs.set('/u/Downloads', {records, ranAt: Date.now()}));
    const run = vm.folder.run;
    assert.deepEqual(run.counts.map((c) => c.text), ['1 pending', '1 deleted', '1 listed']);
    assert.deepEqual(Array.from({length: run.length}, (_, i) => run.rowAt(i).selectable), [false, true, false]);
    assert.equal(vm.folder.waiting, null);
  });

  it('says why an entry another took the place of was left alone, and why a folder is not cleaned', () => {
    const records = [rec('x', 'changed', {action: 'delete'}), rec('y', 'deleted', {action: 'delete'})];
    const {vm} = viewOf(docWith([]), (ui) => {
      ui.runs.set('/u/Downloads', {records, ranAt: Date.now()});
      ui.refusals.set('/u/Downloads', {reason: 'it belongs to the system', advice: 'Choose a folder of your own.'});
    });
    const run = vm.folder.run;
    assert.deepEqual(run.counts.map((c) => c.text), ['1 deleted', '1 changed']);
    assert.deepEqual(Array.from({length: run.length}, (_, i) => [run.rowAt(i).statusLabel, run.rowAt(i).reason]),
                     [['Changed', {text: 'Another entry took its place after it was listed; it was left alone',
                                   system: '', title: 'Why “x” was left alone'}],
                      ['Deleted', null]]);
    assert.equal(vm.folder.refused, 'It belongs to the system');
    assert.equal(vm.folder.refusedAdvice, 'Choose a folder of your own.');
    assert.equal(vm.folder.canRun, false);
  });

  it('sorts a preview by name, size (largest first) or age (oldest first), those without one last', () => {
    const records = [rec('b', 'preview', {size: 10, ageDate: '2025-01-03T10:00:00'}),
                     rec('a', 'preview', {size: null, ageDate: null}),
                     rec('c', 'preview', {size: 3000, ageDate: '2025-01-01T10:00:00'}),
                     rec('d', 'preview', {size: 10, ageDate: '2025-01-02T10:00:00'})];
    const orders = [{by: 'name', names: ['a', 'b', 'c', 'd']}, {by: 'size', names: ['c', 'b', 'd', 'a']},
                    {by: 'age', names: ['c', 'd', 'b', 'a']}];
    for (const c of orders) {
      const {vm} = viewOf(docWith([]), (ui) => {
        ui.previews.set('/u/Downloads', {records, at: Date.now()});
        ui.sortBy.set('preview:/u/Downloads', c.by);
      });
      const preview = vm.folder.preview;
      assert.deepEqual(Array.from({length: preview.length}, (_, i) => preview.rowAt(i).name), c.names, c.by);
      assert.equal(preview.totalText, '3 KB in all (1 entry without a size)');
      assert.deepEqual(preview.counts.map((x) => x.text), ['4 ask before deleting']);
    }
  });
});

describe('the filter over a results table', () => {
  it('shows the rows whose name holds the text, “12 of 100” beside it, and Select all takes only those', () => {
    const records = Array.from({length: 100}, (_, i) => rec(`file-${String(i).padStart(3, '0')}.log`, 'pending'));
    const {ui, views} = viewOf(docWith([]), (u) => u.runs.set('/u/Downloads', {records, ranAt: Date.now()}));
    const key = 'run:/u/Downloads';
    ui.filters.set(key, 'FILE-01');
    let run = views.view().folder.run;
    assert.equal(run.length, 10);
    assert.equal(run.total, 100);
    assert.equal(run.filter.countText, '10 of 100');
    assert.equal(run.rowAt(0).name, 'file-010.log');
    assert.equal(views.selectableShown(key).size, 10);
    ui.filters.set(key, 'zzz');
    run = views.view().folder.run;
    assert.equal(run.length, 0);
    assert.equal(run.filter.noneText, 'No name or path holds “zzz”.');
    ui.filters.set(key, '');
    run = views.view().folder.run;
    assert.equal(run.length, 100);
    assert.equal(run.filter.countText, '');
    assert.equal(views.selectableShown(key).size, 100);
  });
});

describe('what a scan could not read', () => {
  const locked = {path: '/u/Downloads', reason: 'opendir(/u/Downloads): Permission denied'};
  const inner = (name) => ({path: `/u/Downloads/${name}`, reason: `opendir(/u/Downloads/${name}): Permission denied`});
  const cases = [
    {name: 'a run of a folder that cannot be read', where: 'run', unreadable: [locked], records: [],
     top: 'Quillmere cannot read “Downloads”: permission denied. Nothing in it was looked at, so nothing is listed here.',
     inside: null},
    {name: 'a preview with two folders inside that cannot be read', where: 'preview',
     unreadable: [inner('a'), inner('b/c')], records: [rec('x', 'preview', {action: 'list'})],
     top: null,
     inside: 'Quillmere could not look into 2 folders inside “Downloads” (permission denied): what they hold ' +
         'is not in these results.'},
    {name: 'a run that read everything', where: 'run', unreadable: [], records: [], top: null, inside: null},
  ];
  for (const c of cases) {
    it(`says it, never as nothing: ${c.name}`, () => {
      const {vm} = viewOf(docWith([]), (ui) => {
        ui.info = {platform: 'linux'};
        if (c.where === 'run') ui.runs.set('/u/Downloads', {records: c.records, unreadable: c.unreadable, ranAt: Date.now()});
        else ui.previews.set('/u/Downloads', {records: c.records, unreadable: c.unreadable, at: Date.now()});
      });
      const shown = vm.folder[c.where];
      assert.equal(shown.unreadable && shown.unreadable.top ? shown.unreadable.top.text : null, c.top, c.name);
      assert.equal(shown.unreadable && shown.unreadable.inside ? shown.unreadable.inside.text : null, c.inside, c.name);
      if (shown.unreadable && shown.unreadable.inside) {
        assert.deepEqual(shown.unreadable.inside.details.map((d) => d.name), ['a', 'b/c']);
      }
    });
  }

  it('gives the advice of the platform: Full Disk Access on macOS', () => {
    for (const [platform, advice] of [['macos', /Full Disk Access/], ['linux', /its permissions/]]) {
      const {vm} = viewOf(docWith([]), (ui) => {
        ui.info = {platform};
        ui.runs.set('/u/Downloads', {records: [], unreadable: [locked], ranAt: Date.now()});
      });
      assert.match(vm.folder.run.unreadable.top.advice, advice, platform);
    }
  });

  it('tells it in a background report, which is worth opening', () => {
    const doc = docWith([]);
    doc.latestResults[0].unreadable = [inner('Old')];
    const {vm} = viewOf(doc, (ui) => ui.openReports.add(vm0Key(doc)));
    const report = vm.folder.reports[0];
    assert.equal(report.summary, 'Could not read 1 folder');
    assert.equal(report.unseen, true);
    assert.match(report.results.unreadable.inside.text, /could not look into 1 folder inside “Downloads”/);
  });
});

// The key of the first report of `doc`, as the page names it.
function vm0Key(doc) {
  return viewOf(doc).vm.folder.reports[0].key;
}

describe('the confirmation before a run that deletes at once', () => {
  const entry = (name, action, size, type = 'file') =>
    ({path: `/u/Downloads/${name}`, name, type, rule: 'Old', action, status: 'preview', size});
  const cases = [
    {name: 'names what would be deleted, largest first, those without a size last, and counts the rest',
     records: [entry('a', 'delete', 10), entry('kept', 'list', 9000), entry('b', 'delete', null),
               entry('c', 'delete', 2500, 'folder'), ...'defgh'.split('').map((n) => entry(n, 'delete', 1))],
     text: '8 entries, 2.5 KB in all, largest first below',
     items: ['c (folder) · 2.5 KB', 'a · 10 bytes', 'd · 1 byte', 'e · 1 byte', 'f · 1 byte', 'g · 1 byte'],
     more: 'and 2 more'},
    {name: 'says so when nothing would be deleted', records: [entry('kept', 'list', 10)],
     text: 'nothing', items: [], more: null},
  ];
  for (const c of cases) {
    it(c.name, () => {
      assert.deepEqual(V.deletionPreview(c.records), {text: c.text, items: c.items, more: c.more}, c.name);
    });
  }
});

describe('the pages of the History view', () => {
  // `runs` runs of one trashed item each, oldest first.
  function history(runs) {
    return Array.from({length: runs}, (_, i) => ({
      time: new Date(Date.UTC(2026, 0, 1) + i * 60000).toISOString().slice(0, 19) + 'Z', folder: '/u/Downloads',
      path: `/u/Downloads/d${i}/file.log`, rule: 'Old', outcome: 'trashed', size: 1, run: `r${i}`,
      trash: {files: `/t/files/file.${i}.log`, info: `/t/info/file.${i}.log.trashinfo`}}));
  }

  const cases = [
    {name: 'shows no pager when one page holds everything', runs: 50, page: 0, shown: 50, text: null},
    {name: 'shows the first page of many, with only older pages to go to', runs: 101, page: 0, shown: 50,
     text: 'Runs 1–50 of 101, newest first', newer: null, older: 1},
    {name: 'shows the last page, however far past it the page asked for lies', runs: 101, page: 7, shown: 1,
     text: 'Run 101 of 101, newest first', newer: 1, older: null},
  ];
  for (const c of cases) {
    it(c.name, () => {
      const {vm} = viewOf(docWith([]), (ui) => {
        ui.history = history(c.runs);
        ui.trashed = history(c.runs).reverse();
        ui.view = 'history';
        ui.historyPages.runs = c.page;
      });
      const hv = vm.history;
      assert.equal(hv.runs.length, c.shown, c.name);
      assert.equal(hv.runPages ? hv.runPages.text : null, c.text, c.name);
      if (c.text) {
        assert.deepEqual([hv.runPages.newer && hv.runPages.newer.page, hv.runPages.older && hv.runPages.older.page],
                         [c.newer, c.older], c.name);
      }
      assert.equal(hv.trash[0].name, `d${c.runs - 1}/file.log`, c.name);
    });
  }
});
