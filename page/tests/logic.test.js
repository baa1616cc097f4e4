// The page's logic without a browser: document changes, rule validation, and
// the store's load-change-save cycle against a fake back end.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const {load} = require('../js/module.js');

const {typedBridge, connect} = load('quillmereBridge');
const C = load('quillmereConfirmations');
const H = load('quillmereHistory');
const M = load('quillmereModel');
const Messages = load('quillmereMessages');
const Reasons = load('quillmereReasons');
const S = load('quillmereStore');
const W = load('quillmereWording');

function sampleDoc() {
  return {
    pageSetting: {theme: 'calm'},
    folders: [
      {path: '/u/Downloads', rules: ['Old', 'Images'], backgroundActive: true, lastRun: '2025-01-01 10:00:00'},
      {path: '/u/Desktop', rules: ['Old'], backgroundActive: false, note: 'kept'},
    ],
    rules: [
      {name: 'Images', namePattern: '*.png', action: 'list', color: 'blue'},
      {name: 'Old', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'},
      {name: 'Installers', namePattern: '*.dmg', action: 'delete'},
    ],
    currentFolderPath: '/u/Downloads',
    latestResults: [],
  };
}

describe('rule validation', () => {
  const draft = (over) => Object.assign(
      {name: 'New', namePattern: '', timeValue: '', timeUnit: 'days', action: 'list'}, over);
  const cases = [
    {name: 'an empty name', draft: draft({name: '   '}), field: 'name'},
    {name: 'a name already used', draft: draft({name: 'Old'}), field: 'name'},
    {name: 'a name used in other letter case', draft: draft({name: 'old'}), field: 'name'},
    {name: 'a pattern holding a slash', draft: draft({namePattern: 'a/b'}), field: 'namePattern'},
    {name: 'a negative age', draft: draft({timeValue: '-1'}), field: 'timeValue'},
    {name: 'an age that is not a number', draft: draft({timeValue: 'ten'}), field: 'timeValue'},
    {name: 'an age with a unit glued on', draft: draft({timeValue: '3d'}), field: 'timeValue'},
    {name: 'a name of 81 characters', draft: draft({name: 'é'.repeat(81)}), field: 'name',
     error: 'Keep the name to 80 characters or fewer; this one has 81.'},
    {name: 'an age too large for a number', draft: draft({timeValue: '1e309'}), field: 'timeValue',
     error: 'That number is too large.'},
    {name: 'an unknown unit', draft: draft({timeValue: '3', timeUnit: 'years'}), field: 'timeUnit'},
    {name: 'no action', draft: draft({action: null}), field: 'action'},
    {name: 'an unknown action', draft: draft({action: 'Delete'}), field: 'action'},
    {name: 'a pattern with braces', draft: draft({namePattern: '*.{dmg,pkg}'}), field: 'namePattern'},
    {name: 'two patterns in one', draft: draft({namePattern: '*.dmg *.pkg'}), field: 'namePattern'},
    {name: 'a pattern beginning with a space', draft: draft({namePattern: ' *.dmg'}), field: 'namePattern'},
    {name: 'a pattern ending with a space', draft: draft({namePattern: '*.dmg '}), field: 'namePattern'},
    {name: 'a pattern with a bracket left open', draft: draft({namePattern: 'IMG_[0-9*'}), field: 'namePattern'},
    {name: 'a negative size', draft: draft({sizeValue: '-5', sizeUnit: 'MB'}), field: 'sizeValue'},
    {name: 'a size that is not a number', draft: draft({sizeValue: 'big', sizeUnit: 'MB'}), field: 'sizeValue'},
    {name: 'a size with its unit glued on', draft: draft({sizeValue: '500MB', sizeUnit: 'MB'}), field: 'sizeValue'},
    {name: 'a size above 2^63 bytes', draft: draft({sizeValue: '9300000000', sizeUnit: 'GB'}), field: 'sizeValue'},
    {name: 'a size of infinity', draft: draft({sizeValue: 'Infinity', sizeUnit: 'GB'}), field: 'sizeValue'},
    {name: 'an unknown size unit', draft: draft({sizeValue: '1', sizeUnit: 'TB'}), field: 'sizeUnit'},
    {name: 'an unknown kind', draft: draft({appliesTo: 'links'}), field: 'appliesTo'},
  ];
  for (const c of cases) {
    it(`rejects ${c.name}`, () => {
      const {rule, errors} = M.validateRule(c.draft, sampleDoc(), null);
      assert.equal(rule, null, c.name);
      assert.ok(errors[c.field], `${c.name}: error on ${c.field}, got ${JSON.stringify(errors)}`);
      if (c.error) assert.equal(errors[c.field], c.error, c.name);
    });
  }

  const accepted = [
    {name: 'a bare name', draft: draft({name: ' Tidy '}), rule: {name: 'Tidy', action: 'list'}},
    {name: 'an age of zero', draft: draft({timeValue: '0', timeUnit: 'minutes'}),
     rule: {name: 'New', timeValue: 0, timeUnit: 'minutes', action: 'list'}},
    {name: 'a fractional age', draft: draft({timeValue: '1.5', timeUnit: 'weeks', action: 'delete'}),
     rule: {name: 'New', timeValue: 1.5, timeUnit: 'weeks', action: 'delete'}},
    {name: 'a pattern with brackets', draft: draft({namePattern: '[!.]*', action: 'keep'}),
     rule: {name: 'New', namePattern: '[!.]*', action: 'keep'}},
    {name: 'a pattern with spaces inside a name', draft: draft({namePattern: 'Screen Shot *.png'}),
     rule: {name: 'New', namePattern: 'Screen Shot *.png', action: 'list'}},
    {name: 'a bracket that matches a bracket', draft: draft({namePattern: '[[]draft]*'}),
     rule: {name: 'New', namePattern: '[[]draft]*', action: 'list'}},
    {name: 'a closing bracket first in a set', draft: draft({namePattern: '[]a]*'}),
     rule: {name: 'New', namePattern: '[]a]*', action: 'list'}},
    {name: 'a minimum size', draft: draft({sizeValue: ' 500 ', sizeUnit: 'MB', action: 'trash'}),
     rule: {name: 'New', sizeValue: 500, sizeUnit: 'MB', action: 'trash'}},
    {name: 'folders only, larger than 1.5 GB', draft: draft({sizeValue: '1.5', sizeUnit: 'GB', appliesTo: 'folders'}),
     rule: {name: 'New', sizeValue: 1.5, sizeUnit: 'GB', appliesTo: 'folders', action: 'list'}},
    {name: 'files and folders, which stores nothing', draft: draft({sizeValue: '', appliesTo: 'both'}),
     rule: {name: 'New', action: 'list'}},
  ];
  for (const c of accepted) {
    it(`accepts ${c.name}`, () => {
      const {rule, errors} = M.validateRule(c.draft, sampleDoc(), null);
      assert.deepEqual(errors, {}, c.name);
      assert.deepEqual(rule, c.rule, c.name);
    });
  }

  it('names the rules to write instead of braces or a list', () => {
    assert.match(M.patternProblem('*.{dmg,pkg}'), /one rule for each pattern: \*\.dmg, then \*\.pkg\./);
    assert.match(M.patternProblem('*.dmg, *.pkg'), /one rule for each pattern: \*\.dmg, then \*\.pkg\./);
  });

  it('words the conditions, and why a stored one selects nothing', () => {
    assert.equal(W.describeConditions({sizeValue: 500, sizeUnit: 'MB', appliesTo: 'files'}),
                 'Larger than 500 MB · Files only');
    assert.equal(W.describeConditions({namePattern: '*.iso', sizeValue: -1, sizeUnit: 'MB'}),
                 'Names like *.iso · Selects nothing: its size is negative');
    assert.equal(W.describeConditions({appliesTo: 'links'}),
                 'Selects nothing: what it applies to (“links”) is not files, folders or both');
  });

  it('shows the entries left alone in a preview only when asked, and counts them by pattern', () => {
    const Cond = load('quillmereConditions');
    const records = [
      {name: 'a.iso', action: 'delete', status: 'preview'},
      {name: 'keep', action: null, rule: null, status: 'preview', held: 'leftAlone', pattern: 'keep'},
      {name: 'x/keep', action: null, rule: null, status: 'preview', held: 'leftAlone', pattern: '**/keep'},
      {name: 'movie.part', action: 'delete', status: 'preview', held: 'downloading'},
    ];
    assert.deepEqual(Cond.shownPreview(records, false).map((r) => `${r.name} ${r.status}`),
                     ['a.iso preview', 'movie.part downloading']);
    assert.equal(Cond.shownPreview(records, true).length, 4);
    assert.deepEqual([...Cond.leftAloneCounts(records, ['keep', '**/keep', 'node_modules'])],
                     [['keep', 1], ['**/keep', 1], ['node_modules', 0]]);
  });

  it('removes a size and a kind the editor cleared', () => {
    const doc = sampleDoc();
    doc.rules.push({name: 'Big', sizeValue: 1, sizeUnit: 'GB', appliesTo: 'folders', action: 'list', color: 'red'});
    M.saveRule(doc, 'Big', draft({name: 'Big', sizeValue: '', appliesTo: 'both'}));
    assert.deepEqual(M.findRule(doc, 'Big'), {name: 'Big', action: 'list', color: 'red'});
  });

  it('lets an edited rule keep its own name', () => {
    const {rule} = M.validateRule(draft({name: 'Old', action: 'keep'}), sampleDoc(), 'Old');
    assert.equal(rule.name, 'Old');
  });
});

// How many of a folder's reports are new to the user.
function unseen(doc, folderPath) {
  return M.reportsForFolder(doc, folderPath).filter((r) => r.unseen).length;
}

describe('document changes', () => {
  it('renames a rule in every folder that uses it and keeps its unknown members', () => {
    const doc = sampleDoc();
    M.saveRule(doc, 'Images', {name: 'Pictures', namePattern: '*.jpg', timeValue: '', timeUnit: 'days', action: 'list'});
    assert.deepEqual(doc.rules[0], {name: 'Pictures', namePattern: '*.jpg', action: 'list', color: 'blue'});
    assert.deepEqual(doc.folders[0].rules, ['Old', 'Pictures']);
    assert.deepEqual(doc.folders[1].rules, ['Old']);
  });

  it('drops a cleared age and pattern from an edited rule', () => {
    const doc = sampleDoc();
    M.saveRule(doc, 'Old', {name: 'Old', namePattern: '', timeValue: '', timeUnit: 'days', action: 'list'});
    assert.deepEqual(doc.rules[1], {name: 'Old', action: 'list'});
  });

  it('refuses to store an invalid rule', () => {
    const doc = sampleDoc();
    assert.throws(() => M.saveRule(doc, null, {name: '', action: 'list'}), M.ValidationError);
    assert.deepEqual(doc, sampleDoc());
  });

  it('removes a rule and its assignments', () => {
    const doc = sampleDoc();
    M.removeRule(doc, 'Old');
    assert.deepEqual(doc.rules.map((r) => r.name), ['Images', 'Installers']);
    assert.deepEqual(doc.folders.map((f) => f.rules), [['Images'], []]);
  });

  const moves = [
    {name: 'up from the middle', rule: 'Old', delta: -1, order: ['Old', 'Images', 'Installers']},
    {name: 'down from the middle', rule: 'Old', delta: 1, order: ['Images', 'Installers', 'Old']},
    {name: 'up from the top', rule: 'Images', delta: -1, order: ['Images', 'Old', 'Installers']},
    {name: 'down from the bottom', rule: 'Installers', delta: 1, order: ['Images', 'Old', 'Installers']},
  ];
  for (const c of moves) {
    it(`moves a rule ${c.name}`, () => {
      const doc = sampleDoc();
      M.moveRule(doc, c.rule, c.delta);
      assert.deepEqual(doc.rules.map((r) => r.name), c.order, c.name);
    });
  }

  it('adds a folder once and selects it', () => {
    const doc = sampleDoc();
    assert.equal(M.addFolder(doc, '/u/Music'), true);
    assert.equal(M.addFolder(doc, '/u/Desktop'), false);
    assert.deepEqual(doc.folders.map((f) => f.path), ['/u/Downloads', '/u/Desktop', '/u/Music']);
    assert.equal(doc.currentFolderPath, '/u/Desktop');
    assert.deepEqual(doc.folders[2], {path: '/u/Music', rules: [], backgroundActive: false});
  });

  it('selects the first remaining folder when the selected one is removed', () => {
    const doc = sampleDoc();
    M.removeFolder(doc, '/u/Downloads');
    assert.deepEqual(doc.folders.map((f) => f.path), ['/u/Desktop']);
    assert.equal(doc.currentFolderPath, '/u/Desktop');
    M.removeFolder(doc, '/u/Desktop');
    assert.equal(doc.currentFolderPath, null);
  });

  it('runs the assigned rules in the order of the rule list', () => {
    const doc = sampleDoc();
    assert.deepEqual(M.rulesToRun(doc, '/u/Downloads').map((r) => r.name), ['Images', 'Old']);
    M.setAssigned(doc, '/u/Desktop', 'Installers', true);
    const run = M.rulesToRun(doc, '/u/Desktop');
    assert.deepEqual(run.map((r) => r.name), ['Old', 'Installers']);
    assert.deepEqual(M.deletingRules(run).map((r) => r.name), ['Installers']);
  });

  it('lists a folder\'s reports newest first and marks one seen', () => {
    const doc = sampleDoc();
    const listed = [{path: '/u/Downloads/x', name: 'x', status: 'listed'}];
    const report = (t, shown, results = listed) => ({folderPath: '/u/Downloads', results, shown, timestamp: t});
    doc.latestResults = [report('2025-01-01 10:00:00', true), report('2025-01-02 10:00:00', false),
                         {folderPath: '/u/Desktop', results: listed, shown: false, timestamp: '2025-01-03 10:00:00'}];
    const reports = M.reportsForFolder(doc, '/u/Downloads');
    assert.deepEqual(reports.map((r) => [r.timestamp, r.unseen]),
                     [['2025-01-02 10:00:00', true], ['2025-01-01 10:00:00', false]]);
    M.markReportSeen(doc, reports[0].key);
    assert.equal(unseen(doc, '/u/Downloads'), 0);
    assert.equal(unseen(doc, '/u/Desktop'), 1);
  });

  it('does not count a report of kept entries, or of none, as new', () => {
    const doc = sampleDoc();
    doc.latestResults = [
      {folderPath: '/u/Downloads', results: [{path: '/u/Downloads/k', name: 'k', status: 'keep'}], shown: false,
       timestamp: '2025-01-01 10:00:00'},
      {folderPath: '/u/Downloads', results: [], shown: false, timestamp: '2025-01-02 10:00:00'},
    ];
    assert.equal(unseen(doc, '/u/Downloads'), 0);
  });
});

describe('entries waiting for the user', () => {
  const rec = (name, status, action = 'confirm_delete') =>
    ({path: `/u/Downloads/${name}`, name, type: 'file', rule: 'Old', action, status});
  const report = (timestamp, results, folderPath = '/u/Downloads') =>
    ({folderPath, results, shown: false, timestamp});

  function docWith(reports, lastRun) {
    const doc = sampleDoc();
    doc.latestResults = reports;
    if (lastRun !== undefined) doc.folders[0].lastRun = lastRun;
    return doc;
  }

  const cases = [
    {name: 'reports that repeat the same entries list each once, as the newest report has them',
     reports: [report('2025-01-01 10:00:02', [rec('a', 'pending'), rec('b', 'pending')]),
               report('2025-01-01 10:30:02', [rec('a', 'pending'), rec('b', 'pending'), rec('b', 'pending')])],
     waiting: ['a', 'b']},
    {name: 'an entry older reports held and the newest does not has gone or no longer matches',
     reports: [report('2025-01-01 10:00:02', [rec('a', 'pending'), rec('gone', 'pending')]),
               report('2025-01-01 10:30:02', [rec('a', 'pending')])],
     waiting: ['a']},
    {name: 'failed deletions wait for a retry; deleted, kept and listed entries do not wait',
     reports: [report('2025-01-01 10:00:02', [rec('a', 'failed'), rec('b', 'deleted'), rec('c', 'keep', 'keep'),
                                              rec('d', 'listed', 'list'), rec('e', 'gone')])],
     waiting: ['a']},
    {name: 'a background run since the newest report found nothing, so nothing waits',
     reports: [report('2025-01-01 10:00:02', [rec('a', 'pending')])], lastRun: '2025-01-01 10:30:00',
     waiting: []},
    {name: 'the run that wrote the newest report is not a later one',
     reports: [report('2025-01-01 10:00:02', [rec('a', 'pending')])], lastRun: '2025-01-01 10:00:00',
     waiting: ['a']},
    {name: 'reports of other folders do not count',
     reports: [report('2025-01-01 10:00:02', [rec('a', 'pending')], '/u/Desktop')], waiting: []},
  ];
  for (const c of cases) {
    it(c.name, () => {
      const doc = docWith(c.reports, c.lastRun);
      assert.deepEqual(M.waitingEntries(doc, '/u/Downloads').map((r) => r.name), c.waiting, c.name);
    });
  }

  // The history: background reports in full, and what the user confirmed
  // at a local time.
  const inHistory = (rep) => ({time: '2025-01-01T00:00:00Z', folder: rep.folderPath, report: rep});
  const confirmedAt = (local, name, outcome) =>
    ({time: new Date(H.localTime(local)).toISOString().slice(0, 19) + 'Z', folder: '/u/Downloads',
      path: `/u/Downloads/${name}`, rule: 'confirmed', outcome, size: null});
  const fromHistory = [
    {name: 'a report only the history holds still shows its pending entries',
     reports: [], history: [inHistory(report('2025-01-01 10:30:02', [rec('a', 'pending'), rec('b', 'pending')]))],
     waiting: ['a pending', 'b pending']},
    {name: 'the newer of the state file\'s and the history\'s reports counts',
     reports: [report('2025-01-01 10:00:02', [rec('x', 'pending')])],
     history: [inHistory(report('2025-01-01 10:30:02', [rec('a', 'pending')]))], waiting: ['a pending']},
    {name: 'a report both hold counts as the state file has it, each entry once',
     reports: [report('2025-01-01 10:30:02', [rec('a', 'deleted'), rec('b', 'pending')])],
     history: [inHistory(report('2025-01-01 10:30:02', [rec('a', 'pending'), rec('b', 'pending'), rec('b', 'pending')]))],
     waiting: ['b pending']},
    {name: 'an entry confirmed since the report no longer waits, unless that failed; earlier ones do not count',
     reports: [],
     history: [confirmedAt('2025-01-01 10:00:00', 'a', 'deleted'),
               inHistory(report('2025-01-01 10:30:02', [rec('a', 'pending'), rec('b', 'pending'), rec('c', 'pending')])),
               confirmedAt('2025-01-01 10:31:00', 'b', 'trashed'), confirmedAt('2025-01-01 10:31:00', 'c', 'failed')],
     waiting: ['a pending', 'c failed']},
    {name: 'a background run since the history\'s report found nothing, so nothing waits',
     reports: [], history: [inHistory(report('2025-01-01 10:30:02', [rec('a', 'pending')]))],
     lastRun: '2025-01-01 11:00:00', waiting: []},
  ];
  for (const c of fromHistory) {
    it(c.name, () => {
      const doc = docWith(c.reports, c.lastRun);
      assert.deepEqual(M.waitingEntries(doc, '/u/Downloads', c.history).map((r) => `${r.name} ${r.status}`),
                       c.waiting, c.name);
    });
  }

  it('records what a confirmation did in every report of the folder, and nowhere else', () => {
    const doc = docWith([report('2025-01-01 10:00:02', [rec('a', 'pending'), rec('b', 'pending'), rec('c', 'listed')]),
                         report('2025-01-01 10:30:02', [rec('a', 'pending'), rec('b', 'failed')]),
                         report('2025-01-01 10:30:03', [rec('a', 'pending')], '/u/Desktop')]);
    const outcomes = new Map([['/u/Downloads/a', 'deleted'], ['/u/Downloads/b', 'gone'], ['/u/Downloads/c', 'deleted']]);
    assert.equal(M.recordOutcomes(doc, '/u/Downloads', outcomes), 4);
    assert.deepEqual(doc.latestResults.map((r) => r.results.map((x) => x.status)),
                     [['deleted', 'gone', 'listed'], ['deleted', 'gone'], ['pending']]);
    assert.deepEqual(M.waitingEntries(doc, '/u/Downloads'), []);
  });
});

describe('the history', () => {
  const act = (time, name, outcome, files, extra = {}) => Object.assign(
      {time, folder: '/w', path: `/w/${name}`, rule: 'Old', outcome, size: 10},
      files ? {trash: {files, info: files + '.trashinfo'}} : {}, extra);

  it('groups actions by their run, or else by folder and time, and counts what each freed', () => {
    const history = [
      act('2026-01-01T10:00:00Z', 'a', 'deleted', null, {run: 'r1'}),
      act('2026-01-01T10:00:05Z', 'b', 'trashed', '/t/b', {run: 'r1'}),
      act('2026-01-01T10:00:05Z', 'c', 'trashed', '/t/c', {size: null}),
      act('2026-01-01T10:00:05Z', 'd', 'failed', null),
      {time: '2026-01-01T10:00:05Z', folder: '/w', report: {folderPath: '/w', results: [], timestamp: 'x'}},
      act('2026-01-02T10:00:00Z', 'b', 'restored', '/t/b'),
    ];
    assert.deepEqual(H.runs(history).map((r) => [r.key, r.counts, r.freed, r.unknown]), [
      ['["/w","2026-01-02T10:00:00Z"]', {deleted: 0, trashed: 0, restored: 1, failed: 0}, 0, 0],
      ['["/w","2026-01-01T10:00:05Z"]', {deleted: 0, trashed: 1, restored: 0, failed: 1}, 0, 1],
      ['run:r1', {deleted: 1, trashed: 1, restored: 0, failed: 0}, 10, 0],
    ]);
  });

  it('names an action by its path inside its watched folder, or else by its last component', () => {
    const cases = [
      {entry: {path: '/w/a/b/file-034.log', folder: '/w'}, name: 'a/b/file-034.log'},
      {entry: {path: '/w/file-034.log', folder: '/w/'}, name: 'file-034.log'},
      {entry: {path: '/wx/file-034.log', folder: '/w'}, name: 'file-034.log'},
      {entry: {path: '/w/a/file-034.log'}, name: 'file-034.log'},
      {entry: {path: '/w', folder: '/w'}, name: 'w'},
    ];
    for (const c of cases) assert.equal(H.relativeName(c.entry), c.name, JSON.stringify(c.entry));
  });
});

// Which folders may be watched is the back end's to say (folder_info); the
// page keeps what it shows of Quillmere's own files and the watched folders
// around a new one.
describe('Quillmere’s own files and watched folders', () => {
  const info = {platform: 'macos', home: '/Users/mara', stateFolder: '/Users/mara/Library/Application Support/Quillmere',
                agentFile: '/Users/mara/Library/LaunchAgents/com.user.tarnwick.plist'};

  it('never offers Quillmere’s own files, nor a folder that holds them', () => {
    const own = ['/Users/mara/Library', '/Users/mara/Library/Application Support/Quillmere/app_state.json',
                 '/Users/mara/Library/LaunchAgents/com.user.tarnwick.plist'];
    const isOwn = M.ownPathTest(info);
    for (const p of own) assert.equal(isOwn(p), true, p);
    for (const p of ['/Users/mara/Library/LaunchAgents/other.plist', '/Users/mara/Downloads/Quillmere']) {
      assert.equal(isOwn(p), false, p);
    }
    // Whether a folder's entries can be spared the test: only when none of
    // them can be, hold or lie in Quillmere's own files.
    const below = [['/Users/mara/Downloads/', true], ['/Users/mara/Library/LaunchAgents', false],
                   ['/Users/mara', false], ['/Users/mara/Library/Application Support/Quillmere', false],
                   ['/Users/mara/Library/Application Support/Quillmere/x', false], ['/', false]];
    for (const [folder, none] of below) assert.equal(isOwn.noneBelow(folder), none, folder);
  });

  it('finds the watched folders inside a folder', () => {
    const doc = sampleDoc();
    assert.deepEqual(M.watchedInside(doc, '/u', null).map((f) => f.path), ['/u/Downloads', '/u/Desktop']);
    assert.deepEqual(M.watchedInside(doc, '/elsewhere', '/u/Desktop/'), []);
    assert.deepEqual(M.watchedInside(doc, '/u/Downloads', null), []);
  });

  it('finds the watched folders around a folder', () => {
    const doc = sampleDoc();
    assert.deepEqual(M.watchedAround(doc, '/u/Downloads/Old', null).map((f) => f.path), ['/u/Downloads']);
    assert.deepEqual(M.watchedAround(doc, '/elsewhere', '/u/Desktop/x/').map((f) => f.path), ['/u/Desktop']);
    assert.deepEqual(M.watchedAround(doc, '/u/Downloads', null), []);
    assert.deepEqual(M.watchedAround(doc, '/u/Downloadsx', null), []);
  });
});

describe('words shown for stored values', () => {
  it('sorts names in one collation, numbers as numbers', () => {
    const names = ['file10.txt', 'b', 'Zebra', 'file9.txt', 'B', 'a', 'Äpfel', 'C'];
    assert.deepEqual([...names].sort(W.compareNames), ['a', 'Äpfel', 'b', 'B', 'C', 'file9.txt', 'file10.txt', 'Zebra']);
  });

  // sortOrder presorts cheaply; the order it gives must be the collation's.
  const orders = [
    {name: 'names that differ in case, accents and numbers',
     names: ['file10.txt', 'b', 'Zebra', 'file9.txt', 'B', 'a', 'Äpfel', 'C'],
     sorted: ['a', 'Äpfel', 'b', 'B', 'C', 'file9.txt', 'file10.txt', 'Zebra']},
    {name: 'numbers with leading zeros, in folders and after punctuation',
     names: ['x/IMG_010.jpg', 'x/IMG_9.jpg', 'x 2/a', 'x 10/a', 'x_b', 'x-b', 'x.b', 'x b', '#1', '007', '7', '日本', 'ß', 'ss'],
     sorted: null},
    {name: 'equal names in the order given', names: ['b', 'a', 'b', 'a'], sorted: ['a', 'a', 'b', 'b']},
    {name: 'different names the collation holds equal, each of them repeated, in the order given',
     names: ['\u00e1', 'b', 'a\u0301', '\u00e1', 'file1', 'file01', 'a\u0301', 'file1', 'file001'], sorted: null},
    {name: 'two thousand names of few letters and digits, many repeated',
     names: Array.from({length: 2000}, (_, i) => ['a', 'B', 'ä', 'a-', 'a ', '1', '01', 'x'][(i * 7) % 8] +
                                                 String((i * 7919) % 37) + ['', '.TXT', '.txt', '_2'][i % 4]),
     sorted: null},
    {name: 'three thousand names nearly in order, as a run sends them',
     names: Array.from({length: 3000}, (_, i) => `f${Math.floor(i / 1000)}/${i % 7 ? 'a' : 'A'}${i % 1000}` +
                                                 (i % 500 === 3 ? 'ä' : '.jpg')),
     sorted: null},
  ];
  for (const c of orders) {
    it(`puts ${c.name} in the collation's order`, () => {
      const collated = c.names.map((n, i) => i).sort((i, j) => W.compareNames(c.names[i], c.names[j]) || i - j);
      const order = W.sortOrder(c.names);
      assert.deepEqual(order, collated, c.name);
      if (c.sorted) assert.deepEqual(order.map((i) => c.names[i]), c.sorted, c.name);
    });
  }

  it('writes counts as the locale does', () => {
    assert.equal(W.formatCount(20000), '20,000');
    assert.equal(W.plural(1500, 'entry', 'entries'), '1,500 entries');
  });

  const cases = [
    {rule: {name: 'a'}, text: 'Every entry · List only'},
    {rule: {name: 'a', namePattern: '*.dmg', timeValue: 1, timeUnit: 'weeks', action: 'delete'},
     text: 'Names like *.dmg · At least 1 week old · Delete immediately'},
    {rule: {name: 'a', timeValue: 30, action: 'confirm_delete'}, text: 'At least 30 days old · Ask before deleting'},
    {rule: {name: 'a', timeValue: 90, timeUnit: 'Days', action: 'keep'}, text: 'At least 90 seconds old · Keep'},
  ];
  for (const c of cases) {
    it(`describes ${JSON.stringify(c.rule)}`, () => {
      assert.equal(`${W.describeConditions(c.rule)} · ${W.actionInfo(c.rule.action).label}`, c.text);
    });
  }

  it('counts results per status in a fixed order', () => {
    const results = ['listed', 'pending', 'listed', 'deleted', 'odd'].map((status) => ({status}));
    assert.deepEqual(W.countStatuses(results).map((c) => [c.status, c.count]),
                     [['pending', 1], ['deleted', 1], ['listed', 2], ['odd', 1]]);
  });
});

// A back end holding one document on a fake disk, with a version that
// changes at every write; `failSave` makes saves fail, `beforeSave` lets
// another writer change the disk just before a save is answered.
function fakeBackend(initial) {
  const backend = {
    disk: initial === undefined ? null : JSON.stringify(initial),
    version: 1,
    calls: [],
    failSave: false,
    beforeSave: null,
    write(doc) {
      backend.disk = JSON.stringify(doc);
      backend.version++;
    },
    async call(method, ...params) {
      backend.calls.push(method);
      const state = () => (backend.disk === null ? null : JSON.parse(backend.disk));
      if (method === 'load_state_versioned') return {state: state(), version: String(backend.version)};
      if (method === 'save_state_if_unchanged') {
        if (backend.beforeSave) backend.beforeSave();
        if (backend.failSave) return {saved: false, changed: false};
        if (params[1] !== String(backend.version)) {
          return {saved: false, changed: true, state: state(), version: String(backend.version)};
        }
        backend.write(JSON.parse(params[0]));
        return {saved: true, version: String(backend.version)};
      }
      if (method === 'confirm_deletions_in_run') {
        return {run: params[3] || 'run-1', outcomes: JSON.parse(params[1]).map((e) => e.path.includes('locked') ?
            {path: e.path, outcome: 'failed', reason: 'Operation not permitted'} :
            {path: e.path, outcome: 'deleted', reason: ''})};
      }
      throw new Error(`unexpected call ${method}`);
    },
  };
  return backend;
}

// What the background agent does to the disk: a report for /u/Downloads.
function backgroundReport(backend, time) {
  const onDisk = JSON.parse(backend.disk);
  onDisk.latestResults.push({folderPath: '/u/Downloads', results: [], shown: false, timestamp: time});
  onDisk.folders[0].lastRun = time;
  backend.write(onDisk);
}

// A run's table as the back end writes it: ", " and ": " between members,
// the rows last.
function write(table) {
  return '{' + Object.entries(table).map(([key, value]) => `${JSON.stringify(key)}: ` +
      (key === 'rows' ? `[${value.map((row) => JSON.stringify(row)).join(', ')}]` : JSON.stringify(value)))
      .join(', ') + '}';
}

describe('undoing a rule removal', () => {
  it('puts the rule back in its place and on the folders that used it, in theirs', () => {
    const doc = sampleDoc();
    const before = JSON.parse(JSON.stringify(doc));
    const removal = M.ruleRemoval(doc, 'Old');
    M.removeRule(doc, 'Old');
    assert.deepEqual(doc.rules.map((r) => r.name), ['Images', 'Installers']);
    M.restoreRule(doc, removal);
    assert.deepEqual(doc, before);
  });

  it('leaves out a folder removed since, and puts back nothing over a rule written since', () => {
    const doc = sampleDoc();
    const removal = M.ruleRemoval(doc, 'Old');
    M.removeRule(doc, 'Old');
    M.removeFolder(doc, '/u/Desktop');
    M.restoreRule(doc, removal);
    assert.deepEqual(doc.folders.map((f) => [f.path, f.rules]), [['/u/Downloads', ['Old', 'Images']]]);
    M.removeRule(doc, 'Old');
    doc.rules.push({name: 'old', action: 'list'});
    assert.throws(() => M.restoreRule(doc, removal), /has been written since/);
    assert.equal(M.ruleRemoval(doc, 'Nothing'), null);
  });
});

describe('the filter over results', () => {
  const Filter = load('quillmereFilter');
  const names = ['Résumé.pdf', 'sub/RESUME-old.doc', 'Straße/ß.txt', 'photos/IMG_001.JPG', 'تقرير-سنوي.docx', 'x'];
  const records = names.map((name) => ({name}));
  const cases = [
    {text: '', found: null},
    {text: '   ', found: null},
    {text: 'resume', found: ['Résumé.pdf', 'sub/RESUME-old.doc']},
    {text: 'RÉSU', found: ['Résumé.pdf', 'sub/RESUME-old.doc']},
    {text: 'sub/', found: ['sub/RESUME-old.doc']},
    {text: 'img_0', found: ['photos/IMG_001.JPG']},
    {text: 'سنوي', found: ['تقرير-سنوي.docx']},
    {text: 'nothing like it', found: []},
  ];
  for (const c of cases) {
    it(`finds “${c.text}” by name or path, small and capital letters and accents alike`, () => {
      const found = Filter.createFilter()(records, c.text, (r) => r.name);
      assert.deepEqual(found && found.map((i) => names[i]), c.found);
    });
  }

  it('narrows what it found as the text grows, and starts again for a new list or a new start', () => {
    const narrow = Filter.createFilter();
    const by = (r) => r.name;
    assert.deepEqual(narrow(records, 'r', by), [0, 1, 2, 4].filter((i) => Filter.fold(names[i]).includes('r')));
    assert.deepEqual(narrow(records, 're', by), [0, 1]);
    assert.deepEqual(narrow(records, 'x', by), [2, 4, 5]);
    const other = [{name: 'xr'}];
    assert.deepEqual(narrow(other, 'x', by), [0]);
  });
});

describe('what a scan could not read, in words', () => {
  const U = load('quillmereUnreadable');
  const cases = [
    {name: 'nothing', folder: '/u/D', unreadable: [], said: null},
    {name: 'the folder itself, with a trailing slash', folder: '/u/D/',
     unreadable: [{path: '/u/D', reason: 'opendir(/u/D): Permission denied'}],
     said: {top: 'Quillmere cannot read “D”: permission denied. Nothing in it was looked at, so nothing is listed here.',
            inside: null}},
    {name: 'a folder on a disk that fails', folder: '/u/D',
     unreadable: [{path: '/u/D/x', reason: 'opendir(/u/D/x): Input/output error'}],
     said: {top: null,
            inside: 'Quillmere could not look into 1 folder inside “D” (input/output error): what they hold is not ' +
                'in these results.'}},
    {name: 'two reasons', folder: '/u/D',
     unreadable: [{path: '/u/D/x', reason: 'opendir(/u/D/x): Input/output error'},
                  {path: '/u/D/y', reason: 'opendir(/u/D/y): Permission denied'}, 'not an object'],
     said: {top: null, inside: 'Quillmere could not look into 2 folders inside “D”: what they hold is not in these results.'}},
  ];
  for (const c of cases) {
    it(c.name, () => {
      const told = U.describe(c.folder, c.unreadable, 'linux');
      assert.deepEqual(told && {top: told.top && told.top.text, inside: told.inside && told.inside.text}, c.said);
    });
  }

  it('warns when a folder just added cannot be read, and not when it can', () => {
    assert.equal(U.addedWarning('/u/Locked', 'opendir(/u/Locked): Permission denied', 'macos'),
                 '“Locked” was added, but Quillmere cannot read it: permission denied. If the folder is yours, ' +
                 'give Quillmere Full Disk Access in System Settings › Privacy & Security › Full Disk Access, ' +
                 'then try again.');
    assert.equal(U.addedWarning('/u/Open', null, 'macos'), null);
  });
});

describe('a run\'s answer', () => {
  const answering = (text) => typedBridge(async (method) => {
    assert.equal(method, 'run_rules_table');
    return text;
  });
  it('reads the rows of its table as the records they stand for', async () => {
    const table = {base: '/u/D/', statuses: ['pending', 'failed'], rules: [{name: 'Old', action: 'confirm_delete'}],
                   rows: [['a b/c.txt', 0, 0, 0, 12, '2026-01-02T03:04:05', '1-2-b3'],
                          ['x', 1, 0, 1, null, null, null, 'gone', '/elsewhere/x']]};
    assert.deepEqual(await answering(JSON.stringify(table)).runRulesTable('/u/D', []), [
      {path: '/u/D/a b/c.txt', name: 'a b/c.txt', type: 'file', rule: 'Old', action: 'confirm_delete',
       status: 'pending', size: 12, ageDate: '2026-01-02T03:04:05', identity: '1-2-b3'},
      {path: '/elsewhere/x', name: 'x', type: 'folder', rule: 'Old', action: 'confirm_delete', status: 'failed',
       size: null, ageDate: null, identity: null, reason: 'gone'},
    ]);
    assert.deepEqual(await answering('[]').runRulesTable('/u/D', []), []);
    await assert.rejects(answering('{"rows": 1}').runRulesTable('/u/D', []), /other than a table of records/);
  });

  it('keeps the folders the scan could not read beside the records, in a run and a preview alike', async () => {
    const unreadable = [{path: '/u/D/Locked', reason: 'opendir(/u/D/Locked): Permission denied'}];
    const table = {base: '/u/D/', statuses: ['preview'], rules: [{name: 'Old', action: 'list'}], unreadable,
                   count: 1, rows: [['a', 0, 0, 0, 1, '2026-01-02T03:04:05', '1-2-3']]};
    for (const method of ['run_rules_table', 'preview_rules_table']) {
      const asked = [];
      const bridge = typedBridge(async (called) => {
        asked.push(called);
        return write(table);
      });
      const records = await (method === 'run_rules_table' ? bridge.runRulesTable('/u/D', []) :
        bridge.previewRules('/u/D', []));
      assert.deepEqual(asked, [method]);
      assert.deepEqual(records.unreadable, unreadable, method);
      assert.equal(records.length, 1, method);
      // Beside the records, never one of them: the list stays a list of records.
      assert.deepEqual(Object.keys(records), ['0'], method);
      const none = await (method === 'run_rules_table' ? answering('[]').runRulesTable('/u/D', []) :
        typedBridge(async () => '[]').previewRules('/u/D', []));
      assert.deepEqual(none.unreadable, [], method);
    }
  });

  it('gives the first rows of a long table before reading the rest, as the back end writes it', async () => {
    // Names that a reader of brackets and quotes could stumble on.
    const names = ['a]', 'b"],["c', 'd\\', '"rows": [', 'e[', ...Array.from({length: 200}, (_, i) => `f${i}`)];
    const table = {base: '/u/"rows": [/', statuses: ['pending'], rules: [{name: 'Old ["rows"]', action: 'list'}],
                   count: names.length, rows: names.map((name) => [name, 0, 0, 0])};
    const text = write(table);
    const seen = [];
    const records = await answering(text).runRulesTable('/u/D', [], async (first, count) => {
      seen.push({names: first.map((r) => r.name), count, path: first[1].path, rule: first[0].rule});
    });
    assert.equal(records.length, names.length);
    assert.equal(seen.length, 1);
    assert.deepEqual(seen[0].names, names.slice(0, 100));
    assert.equal(seen[0].count, names.length);
    assert.equal(seen[0].path, '/u/"rows": [/b"],["c');
    assert.equal(seen[0].rule, 'Old ["rows"]');

    // No first rows when there are no more, or when the text is laid out otherwise.
    const cases = [
      ['a short table', write(Object.assign({}, table, {count: 2, rows: table.rows.slice(0, 2)}))],
      ['rows before the count', write({base: '/u/', statuses: ['pending'], rules: [], rows: table.rows,
                                       count: names.length})],
      ['no count', write({base: '/u/', statuses: ['pending'], rules: [], rows: table.rows})],
      ['nothing run', '[]'],
    ];
    for (const [what, caseText] of cases) {
      let called = false;
      await answering(caseText).runRulesTable('/u/D', [], () => {
        called = true;
      });
      assert.equal(called, false, what);
    }
  });
});

describe('the window\'s bridge', () => {
  // A page's window whose host keeps the messages posted to it.
  function fakeWindow() {
    const posted = [];
    return {posted, quillmereHost: {postMessage: (text) => posted.push(JSON.parse(text))}};
  }
  const table = {base: '/u/D/', statuses: ['pending'], rules: [{name: 'Old', action: 'list'}], count: 300,
                 rows: Array.from({length: 300}, (_, i) => [`f${i}`, 0, 0, 0])};
  const text = write(table);
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('asks the host to hold a long table after its first part, and asks for the rest once the first rows show',
     async () => {
       const win = fakeWindow();
       const bridge = connect(win);
       const steps = [];
       let showFirst;
       const shown = new Promise((resolve) => {
         showFirst = resolve;
       });
       const records = bridge.runRulesTable('/u/D', [], (first, count) => {
         steps.push(`first ${first.length} of ${count}`);
         return shown;
       });
       const [call] = win.posted;
       assert.equal(call.method, 'run_rules_table');
       assert.equal(call.holdRest, true);
       bridge.receivePart(text.slice(0, 4000), call.id);
       await settle();
       assert.deepEqual(steps, ['first 100 of 300']);
       assert.equal(win.posted.length, 1, 'the rest waits until the first rows are on screen');
       showFirst();
       await settle();
       assert.deepEqual(win.posted[1], {rest: call.id});
       bridge.receivePart(text.slice(4000, 9000), call.id);
       bridge.receive({id: call.id, ok: true, took: 1, json: false}, text.slice(9000));
       assert.equal((await records).length, 300);
       assert.deepEqual(steps, ['first 100 of 300']);
     });

  it('reads the rest only once the first rows are shown, also from a host that sends it at once', async () => {
    const win = fakeWindow();
    const bridge = connect(win);
    let showFirst;
    const shown = new Promise((resolve) => {
      showFirst = resolve;
    });
    let read = false;
    const records = bridge.runRulesTable('/u/D', [], () => shown).then((r) => {
      read = true;
      return r;
    });
    const [call] = win.posted;
    bridge.receivePart(text.slice(0, 4000), call.id);
    bridge.receive({id: call.id, ok: true, took: 1, json: false}, text.slice(4000));
    await settle();
    assert.equal(read, false);
    showFirst();
    assert.equal((await records).length, 300);
  });

  it('asks for the rest also when showing the first rows fails, and then fails the run', async () => {
    const win = fakeWindow();
    const bridge = connect(win);
    const records = bridge.runRulesTable('/u/D', [], async () => {
      throw new Error('no room');
    });
    const [call] = win.posted;
    bridge.receivePart(text.slice(0, 4000), call.id);
    await settle();
    assert.deepEqual(win.posted[1], {rest: call.id});
    bridge.receive({id: call.id, ok: true, took: 1, json: false}, text.slice(4000));
    await assert.rejects(records, /no room/);
  });

  it('holds nothing for a call without first rows, nor for an answer of one part', async () => {
    const win = fakeWindow();
    const bridge = connect(win);
    const plain = bridge.runRulesTable('/u/D', []);
    assert.equal(win.posted[0].holdRest, undefined);
    bridge.receivePart(text.slice(0, 4000), win.posted[0].id);
    bridge.receive({id: win.posted[0].id, ok: true, took: 1, json: false}, text.slice(4000));
    assert.equal((await plain).length, 300);

    let seen = null;
    const short = bridge.runRulesTable('/u/D', [], (first, count) => {
      seen = [first.length, count];
    });
    bridge.receive({id: win.posted[1].id, ok: true, took: 1, json: false}, text);
    assert.equal((await short).length, 300);
    assert.deepEqual(seen, [100, 300], 'the first rows of an answer that came whole');
    assert.equal(win.posted.length, 2, 'no rest asked for');
  });
});

describe('the store', () => {
  it('loads the document afresh before each change, so a report written meanwhile survives', async () => {
    const backend = fakeBackend(sampleDoc());
    const store = S.createStore(typedBridge(backend.call));
    await store.reload();
    // The background process adds a report after the page loaded.
    backgroundReport(backend, '2025-01-05 10:30:00');

    await store.change((doc) => M.setBackground(doc, '/u/Desktop', true));
    const saved = JSON.parse(backend.disk);
    assert.equal(saved.latestResults.length, 1);
    assert.equal(saved.folders[1].backgroundActive, true);
    assert.deepEqual(saved.pageSetting, {theme: 'calm'});
    assert.equal(saved.folders[1].note, 'kept');
    assert.deepEqual(backend.calls,
                     ['load_state_versioned', 'load_state_versioned', 'save_state_if_unchanged']);
  });

  it('applies the change again to a report written between its load and its save, silently', async () => {
    const backend = fakeBackend(sampleDoc());
    const seen = [];
    const store = S.createStore(typedBridge(backend.call), (doc) => seen.push(doc));
    let reports = 0;
    backend.beforeSave = () => {
      if (reports++ < 2) backgroundReport(backend, `2025-01-05 10:3${reports}:00`);
    };
    const added = await store.change((doc) => M.addFolder(doc, '/u/Music'));
    assert.equal(added, true);
    const saved = JSON.parse(backend.disk);
    assert.deepEqual(saved.latestResults.map((r) => r.timestamp), ['2025-01-05 10:31:00', '2025-01-05 10:32:00']);
    assert.equal(saved.folders[0].lastRun, '2025-01-05 10:32:00');
    assert.deepEqual(saved.folders.map((f) => f.path), ['/u/Downloads', '/u/Desktop', '/u/Music']);
    assert.equal(saved.currentFolderPath, '/u/Music');
    assert.deepEqual(seen.pop(), saved, 'the page shows the fresh document with its change');
    assert.deepEqual(backend.calls, ['load_state_versioned', 'save_state_if_unchanged',
                                     'save_state_if_unchanged', 'save_state_if_unchanged']);
  });

  it('gives up when the document keeps changing, saving nothing of its own', async () => {
    const backend = fakeBackend(sampleDoc());
    const store = S.createStore(typedBridge(backend.call));
    let reports = 0;
    backend.beforeSave = () => backgroundReport(backend, `2025-01-05 10:${String(reports++).padStart(2, '0')}:00`);
    await assert.rejects(store.change((doc) => M.addFolder(doc, '/u/Music')), /kept changing/);
    assert.equal(backend.calls.filter((c) => c === 'save_state_if_unchanged').length, S.MAX_SAVE_ATTEMPTS);
    assert.equal(JSON.parse(backend.disk).folders.length, 2);
    assert.deepEqual(store.doc, JSON.parse(backend.disk), 'the page shows what is on disk');
  });

  it('starts from an empty document when there is none', async () => {
    const backend = fakeBackend(undefined);
    const store = S.createStore(typedBridge(backend.call));
    await store.change((doc) => M.addFolder(doc, '/u/Music'));
    assert.deepEqual(JSON.parse(backend.disk),
                     {folders: [{path: '/u/Music', rules: [], backgroundActive: false}], rules: [],
                      latestResults: [], currentFolderPath: '/u/Music'});
  });

  it('saves nothing when the change is invalid, and shows the document on disk', async () => {
    const backend = fakeBackend(sampleDoc());
    const seen = [];
    const store = S.createStore(typedBridge(backend.call), (doc) => seen.push(doc));
    await assert.rejects(store.change((doc) => M.saveRule(doc, null, {name: 'Old', action: 'list'})),
                         M.ValidationError);
    assert.deepEqual(backend.calls, ['load_state_versioned']);
    assert.deepEqual(seen.pop(), sampleDoc());
  });

  it('reports a save that failed and keeps showing what is on disk', async () => {
    const backend = fakeBackend(sampleDoc());
    backend.failSave = true;
    const store = S.createStore(typedBridge(backend.call));
    await assert.rejects(store.change((doc) => M.removeFolder(doc, '/u/Desktop')), /could not be saved/);
    assert.equal(store.doc.folders.length, 2);
  });

  it('never takes a state file that could not be read for none: the load and the change fail with why', async () => {
    const backend = fakeBackend(sampleDoc());
    const unreadable = {state: null, version: '7', status: 'unreadable', path: '/h/app_state.json',
                        reason: 'Expecting value: line 1 column 1 (char 0)', canStartAnew: true};
    const call = backend.call;
    let broken = false;
    backend.call = async (method, ...params) =>
      (broken && method === 'load_state_versioned' ? unreadable : call(method, ...params));
    const store = S.createStore(typedBridge(backend.call));
    await store.reload();
    broken = true;  // the file breaks while the window is open
    await assert.rejects(store.reload(), S.StateFileError);
    assert.equal(store.doc.folders.length, 2, 'the folders stay in view');
    const error = await store.change((doc) => M.addFolder(doc, '/u/Music')).then(() => null, (e) => e);
    assert.ok(error instanceof S.StateFileError);
    assert.equal(error.message, 'The state file could not be read: Expecting value: line 1 column 1 (char 0) ' +
                                '(/h/app_state.json). Nothing has been changed: it stays as it is until you start anew.');
    assert.deepEqual(error.stateFile, {status: 'unreadable', reason: unreadable.reason, path: unreadable.path,
                                       canStartAnew: true});
    assert.ok(!backend.calls.includes('save_state_if_unchanged'), 'nothing is saved over it');
    assert.equal(JSON.parse(backend.disk).folders.length, 2);
  });

  it('says why a save was refused, and keeps the folders that cannot be found now', async () => {
    const backend = fakeBackend(sampleDoc());
    const call = backend.call;
    backend.call = async (method, ...params) => {
      const answer = await call(method, ...params);
      if (method === 'load_state_versioned') {
        answer.unavailableFolders = [{path: '/u/Desktop', notFound: true, reason: 'stat(/u/Desktop): gone'}];
      }
      if (method === 'save_state_if_unchanged') {
        return {saved: false, changed: false, status: 'locked', path: '/h/app_state.json',
                reason: 'the state file is locked by another process'};
      }
      return answer;
    };
    const store = S.createStore(typedBridge(backend.call));
    await assert.rejects(store.change((doc) => M.addFolder(doc, '/u/Music')),
                         /^Error: The state file is locked by another process \(\/h\/app_state\.json\)\./);
    assert.deepEqual([...store.unavailable], [['/u/Desktop', {notFound: true, reason: 'stat(/u/Desktop): gone'}]]);
    assert.deepEqual(store.doc.folders.map((f) => f.path), ['/u/Downloads', '/u/Desktop']);
  });

  it('runs changes one at a time in the order asked', async () => {
    const backend = fakeBackend(sampleDoc());
    const store = S.createStore(typedBridge(backend.call));
    await Promise.all([
      store.change((doc) => M.addFolder(doc, '/u/A')),
      store.change((doc) => M.addFolder(doc, '/u/B')),
      store.change((doc) => M.moveRule(doc, 'Installers', -1)),
    ]);
    const saved = JSON.parse(backend.disk);
    assert.deepEqual(saved.folders.map((f) => f.path), ['/u/Downloads', '/u/Desktop', '/u/A', '/u/B']);
    assert.deepEqual(saved.rules.map((r) => r.name), ['Images', 'Installers', 'Old']);
  });

  it('confirms entries in one call and answers one outcome for each, in order', async () => {
    const backend = fakeBackend(sampleDoc());
    const entries = ['/a', '/locked/b', '/c'].map((path) => ({path, name: path.slice(1), type: 'file', rule: 'Old',
                                                              action: 'confirm_delete'}));
    const outcomes = await C.confirmInBatches(typedBridge(backend.call), '/u/Downloads', entries, {mode: 'delete'});
    assert.deepEqual(outcomes, [{path: '/a', outcome: 'deleted', reason: ''},
                                {path: '/locked/b', outcome: 'failed', reason: 'Operation not permitted'},
                                {path: '/c', outcome: 'deleted', reason: ''}]);
    assert.deepEqual(backend.calls, ['confirm_deletions_in_run']);
  });
});

describe('confirmations in batches', () => {
  const entries = (n) => Array.from({length: n}, (_, i) => ({path: `/w/f${i}`, name: `f${i}`}));

  // A back end that takes `fixedMs` of the fake clock for each call and
  // `msPerEntry` for each entry, and fails the calls numbered in `failCalls`.
  function timedBackend(msPerEntry, {fixedMs = 0, failCalls = []} = {}) {
    const backend = {
      clock: 0,
      sizes: [],
      async call(method, folder, text) {
        const batch = JSON.parse(text);
        backend.sizes.push(batch.length);
        backend.clock += fixedMs + msPerEntry * batch.length;
        if (failCalls.includes(backend.sizes.length)) throw new Error('The window went away.');
        return {run: 'run-1', outcomes: batch.map((e) => ({path: e.path, outcome: 'deleted', reason: ''}))};
      },
    };
    return backend;
  }

  const sizing = [
    {name: 'starts small and grows fourfold while calls are quick', msPerEntry: 0.01, fixedMs: 0, count: 7000,
     sizes: [50, 200, 800, 3200, 2750]},
    {name: 'keeps a call near a second', msPerEntry: 1, fixedMs: 0, count: 2500, sizes: [50, 200, 800, 1000, 450]},
    {name: 'gives a call twice its fixed cost where that comes near a second', msPerEntry: 1, fixedMs: 600,
     count: 2000, sizes: [50, 77, 308, 600, 600, 365]},
    {name: 'shrinks a quarter at a time, to ten entries, when each takes long', msPerEntry: 100, fixedMs: 0,
     count: 83, sizes: [50, 13, 10, 10]},
  ];
  for (const c of sizing) {
    it(`${c.name}`, async () => {
      const backend = timedBackend(c.msPerEntry, c);
      const outcomes = await C.confirmInBatches(typedBridge(backend.call), '/w', entries(c.count),
                                                {mode: 'delete', now: () => backend.clock});
      assert.deepEqual(backend.sizes, c.sizes, c.name);
      assert.deepEqual(outcomes.map((o) => o.path), entries(c.count).map((e) => e.path), c.name);
    });
  }

  it('sends each batch as the one before is answered, then shows that one, and stops after the batch under way', async () => {
    const backend = timedBackend(1);
    const seen = [];
    let stop = false;
    const outcomes = await C.confirmInBatches(typedBridge(backend.call), '/w', entries(300), {
      mode: 'delete',
      now: () => backend.clock,
      onBatch: (batch, done) => seen.push(`batch ${batch[0].name}+${batch.length} after ${done}`),
      onOutcomes: (answered, done) => {
        seen.push(`answered ${answered.length}, ${done} done`);
        stop = done >= 50;
      },
      stopped: () => stop,
    });
    // The user stopped while the second batch was under way.
    assert.deepEqual(seen, ['batch f0+50 after 0', 'batch f50+200 after 50', 'answered 50, 50 done',
                            'answered 200, 250 done']);
    assert.equal(outcomes.length, 250);
    assert.deepEqual(backend.sizes, [50, 200]);
  });

  it('records every batch of a confirmation under the run its first batch started', async () => {
    const runs = [];
    const call = async (method, folder, text, mode, run) => {
      assert.equal(method, 'confirm_deletions_in_run');
      assert.equal(mode, 'trash');
      runs.push(run);
      return {run: run || 'run-of-the-first-batch',
              outcomes: JSON.parse(text).map((e) => ({path: e.path, outcome: 'trashed', reason: ''}))};
    };
    const outcomes = await C.confirmInBatches(typedBridge(call), '/w', entries(300), {mode: 'trash', now: () => 0});
    assert.deepEqual(runs, [null, 'run-of-the-first-batch', 'run-of-the-first-batch']);
    assert.deepEqual(outcomes.map((o) => o.outcome), Array(300).fill('trashed'));
  });

  it('sizes batches by the time the back end spent, whatever the page spent around it', async () => {
    const sizes = [];
    let pageClock = 0;
    const call = async (method, folder, text) => ({
      run: 'r', outcomes: JSON.parse(text).map((e) => ({path: e.path, outcome: 'deleted', reason: ''}))});
    const callTimed = async (method, ...params) => {
      const n = JSON.parse(params[1]).length;
      sizes.push(n);
      pageClock += 1000;  // the page waited a second for every call, whatever its size
      return {value: await call(method, ...params), took: 0.05 * n};
    };
    await C.confirmInBatches(typedBridge(call, callTimed), '/w', entries(9000), {mode: 'delete', now: () => pageClock});
    assert.deepEqual(sizes, [50, 200, 800, 3200, 4750]);
  });

  it('gives a batch more entries where each call waits long beside the back end\'s time', async () => {
    const sizes = [];
    let clock = 0;
    const call = async (method, folder, text) => ({
      run: 'r', outcomes: JSON.parse(text).map((e) => ({path: e.path, outcome: 'trashed', reason: ''}))});
    const callTimed = async (method, ...params) => {
      const n = JSON.parse(params[1]).length;
      sizes.push(n);
      clock += 300 + 1 * n;  // 1 ms an entry in the back end, 300 ms on the way there and back
      return {value: await call(method, ...params), took: 1 * n};
    };
    await C.confirmInBatches(typedBridge(call, callTimed), '/w', entries(3000), {mode: 'trash', now: () => clock});
    // A call is given four times the delay, 1.2 s, rather than one second.
    assert.deepEqual(sizes, [50, 200, 800, 1200, 750]);
  });

  it('fails the entries of a failed call with its text and goes on with the next batch', async () => {
    const backend = timedBackend(1, {failCalls: [1]});
    const outcomes = await C.confirmInBatches(typedBridge(backend.call), '/w', entries(60),
                                              {mode: 'delete', now: () => backend.clock});
    assert.deepEqual(backend.sizes, [50, 10]);
    assert.deepEqual(outcomes.slice(48, 52).map((o) => [o.path, o.outcome, o.reason]),
                     [['/w/f48', 'failed', 'The window went away.'], ['/w/f49', 'failed', 'The window went away.'],
                      ['/w/f50', 'deleted', ''], ['/w/f51', 'deleted', '']]);
  });
});

describe('outcomes of confirmed deletions', () => {
  const entries = [{path: '/a'}, {path: '/b'}, {path: '/c'}, {path: '/d'}];
  const cases = [
    {name: 'each answer goes to its entry, whatever the order of the answer',
     answer: [{path: '/d', outcome: 'changed'}, {path: '/c', outcome: 'gone'},
              {path: '/b', outcome: 'failed', reason: 'Operation not permitted'}, {path: '/a', outcome: 'deleted'}],
     outcomes: [['deleted', ''], ['failed', 'Operation not permitted'], ['gone', ''], ['changed', '']]},
    {name: 'an entry left out of the answer, or answered with an unknown outcome, failed',
     answer: [{path: '/a', outcome: 'removed'}, {path: '/b', outcome: 'deleted'}, {path: '/d', outcome: 'deleted'}],
     outcomes: [['failed', 'Quillmere could not delete it.'], ['deleted', ''],
                ['failed', 'Quillmere gave no answer for this entry.'], ['deleted', '']]},
    {name: 'an answer that is no list fails every entry',
     answer: {path: '/a', outcome: 'deleted'},
     outcomes: entries.map(() => ['failed', 'Quillmere gave no answer for this entry.'])},
  ];
  for (const c of cases) {
    it(c.name, () => {
      assert.deepEqual(C.normaliseOutcomes(entries, c.answer).map((o) => [o.outcome, o.reason]), c.outcomes, c.name);
    });
  }

  it('says in a few words what came of them, and what the causes of failures are', () => {
    const o = (outcome, reason = '') => ({path: '/x', outcome, reason});
    const denied = (name) => o('failed', `rename(/w/p/${name}): Operation not permitted`);
    const cases = [
      {outcomes: [o('deleted'), o('deleted'), o('gone')], text: '2 entries deleted. 1 entry was already gone.'},
      {outcomes: [o('changed'), o('failed')],
       text: '1 entry has changed since it was listed and was left alone. 1 entry could not be deleted. ' +
           'Quillmere could not say why. Fix that, then press Retry.'},
      {outcomes: [o('trashed'), denied('src'), denied('lib'), denied('doc')], mode: 'trash',
       text: '1 entry moved to the Trash. 3 entries could not be moved to the Trash. You have no permission to ' +
           'change “src” (Operation not permitted), and 2 more like it. Fix that, then press Retry.'},
      {outcomes: [denied('src'), o('failed', 'unlinkat(/w/p/x.iso): Read-only file system'), denied('lib')],
       text: '3 entries could not be deleted. You have no permission to change “src” (Operation not permitted), ' +
           'and 1 more like it. “x.iso” is on a disk that can only be read (Read-only file system). ' +
           'Fix these causes, then press Retry.'},
      {outcomes: ['a', 'b', 'c', 'd'].map((n) => o('failed', `open(/w/${n}): Error number ${n}`)),
       text: '4 entries could not be deleted. Quillmere could not change “a” (Error number a). Quillmere could ' +
           'not change “b” (Error number b). Quillmere could not change “c” (Error number c). 1 other reason is ' +
           'beside their entries. Fix these causes, then press Retry.'},
    ];
    for (const c of cases) assert.equal(Reasons.describeOutcomes(c.outcomes, c.mode), c.text);
  });
});

describe('reasons in plain words', () => {
  const cases = [
    {reason: 'rename(/u/project-x/src): Operation not permitted',
     text: 'You have no permission to change “src” (Operation not permitted)', system: true},
    {reason: 'unlinkat(/u/a b/c.iso): Permission denied',
     text: 'You have no permission to change “c.iso” (Permission denied)', system: true},
    {reason: 'unlinkat(/u/x): Device or resource busy', text: '“x” is in use (Device or resource busy)', system: true},
    {reason: 'rename(/u/(odd): name/x): Read-only file system',
     text: '“x” is on a disk that can only be read (Read-only file system)', system: true},
    {reason: 'openat(/u/x): Something the page has never heard of',
     text: 'Quillmere could not change “x” (Something the page has never heard of)', system: true},
    {reason: '/u/stick/big.iso: no Trash on that disk (mkdir(/m/.Trash-0): Read-only file system); nothing was moved',
     text: '“big.iso” is on a disk without a Trash that Quillmere can use, so nothing was moved', system: true},
    {reason: '/u/a/b.log: changed since it was listed', text: '“b.log” changed since it was listed', system: false},
    {reason: 'changed since it was listed', text: 'It changed since it was listed', system: false},
    {reason: '/u/a/sub: no longer a folder (a link or a file stands there); nothing was removed',
     text: 'The folder “sub” on the way was replaced by a link or a file, so nothing was changed', system: true},
    {reason: 'something now stands at /u/a/b.log; nothing was put back',
     text: 'Something now stands in its place, at /u/a/b.log', system: true},
    {reason: 'the folder that held /u/a/b.log is gone; nothing was put back',
     text: 'The folder it was in is gone (/u/a)', system: true},
    {reason: 'Operation not permitted', text: 'You have no permission to change it (Operation not permitted)',
     system: false},
    {reason: 'its rule does not ask before deleting', text: 'Its rule does not ask before deleting', system: false},
    {reason: '', text: 'Quillmere could not say why', system: false},
    {reason: null, text: 'Quillmere could not say why', system: false},
  ];
  for (const c of cases) {
    it(`tells “${c.reason}” as “${c.text}”`, () => {
      const e = Reasons.explain(c.reason);
      assert.equal(e.text, c.text);
      assert.equal(e.system, c.system ? c.reason : '');
    });
  }

  it('counts reasons of one kind as one cause, whatever entry they name', () => {
    const a = Reasons.explain('rename(/u/a): Operation not permitted');
    const b = Reasons.explain('unlinkat(/v/b): Permission denied');
    const c = Reasons.explain('rename(/u/a): Read-only file system');
    assert.equal(a.cause, b.cause);
    assert.notEqual(a.cause, c.cause);
  });
});

describe('messages', () => {
  // A list of messages whose timers the test runs by hand.
  function messagesWith({held = () => false} = {}) {
    const list = [];
    const timers = new Map();
    let nextTimer = 1;
    let changes = 0;
    const messages = Messages.createMessages(list, () => {
      changes += 1;
    }, {
      held,
      setTimer: (f, ms) => {
        timers.set(nextTimer, {f, ms});
        return nextTimer++;
      },
      clearTimer: (id) => timers.delete(id),
    });
    const fire = () => {
      const due = [...timers.entries()];
      timers.clear();
      for (const [, t] of due) t.f();
    };
    return {list, messages, timers, fire, changes: () => changes};
  }

  it('lets information fade, unless the user is at it, and keeps errors and warnings', () => {
    let holding = true;
    const m = messagesWith({held: () => holding});
    m.messages.show('info', 'Done.');
    m.messages.show('error', 'Failed.');
    m.messages.show('warn', 'Gone.');
    assert.deepEqual([...m.timers.values()].map((t) => t.ms), [Messages.FADE_MS]);
    m.fire();
    assert.deepEqual(m.list.map((x) => x.text), ['Done.', 'Failed.', 'Gone.'], 'held: the information stays');
    holding = false;
    m.fire();
    assert.deepEqual(m.list.map((x) => x.text), ['Failed.', 'Gone.']);
    assert.equal(m.timers.size, 0);
  });

  it('shows one message for each cause, a repeat updating it in its place', () => {
    const m = messagesWith();
    const first = m.messages.show('error', 'Could not run.', {cause: 'run:/a'});
    m.messages.show('error', 'Could not save.', {cause: 'save'});
    const again = m.messages.show('error', 'Could not run again.', {cause: 'run:/a', system: 'open(/a): EIO'});
    m.messages.show('error', 'Could not save.');
    m.messages.show('error', 'Could not save.');
    assert.equal(again, first);
    assert.deepEqual(m.list.map((x) => [x.text, x.repeats, x.system]),
                     [['Could not run again.', 2, 'open(/a): EIO'], ['Could not save.', 1, ''],
                      ['Could not save.', 2, '']]);
  });

  it('takes an error away when what failed succeeds, and keeps the others', () => {
    const m = messagesWith();
    m.messages.show('error', 'Could not run.', {cause: 'run:/a'});
    m.messages.show('error', 'Could not run b.', {cause: 'run:/b'});
    m.messages.resolve('run:/a');
    assert.deepEqual(m.list.map((x) => x.text), ['Could not run b.']);
    const id = m.list[0].id;
    m.messages.toggle(id);
    assert.equal(m.list[0].open, true);
    m.messages.dismiss(id);
    assert.deepEqual(m.list, []);
  });

  it('keeps at most four, the oldest information going first', () => {
    const m = messagesWith();
    m.messages.show('error', 'E1.');
    m.messages.show('info', 'I1.');
    m.messages.show('error', 'E2.');
    m.messages.show('error', 'E3.');
    m.messages.show('error', 'E4.');
    m.messages.show('error', 'E5.');
    assert.deepEqual(m.list.map((x) => x.text), ['E2.', 'E3.', 'E4.', 'E5.']);
    assert.equal(m.timers.size, 0, 'the information that went has no timer left');
  });
});

describe('whether background runs can happen', () => {
  const cases = [
    {name: 'nothing known (no window registered an agent)', info: {platform: 'linux'}, problem: null},
    {name: 'no app_info at all', info: null, problem: null},
    {name: 'registered', info: {backgroundAgent: {registered: true, manager: 'systemd', problem: null}},
     problem: null},
    {name: 'started from an autostart entry', info: {backgroundAgent: {registered: true, manager: 'autostart'}},
     problem: null},
    {name: 'not registered, with the reason',
     info: {backgroundAgent: {registered: false, manager: 'launchd', problem: 'launchctl: No such file or directory'}},
     problem: 'launchctl: No such file or directory'},
    {name: 'not registered, without a reason', info: {backgroundAgent: {registered: false, problem: ''}},
     problem: 'no reason was given'},
    {name: 'a reason that ends a sentence', info: {backgroundAgent: {registered: false, problem: 'Job failed. '}},
     problem: 'Job failed'},
  ];
  for (const c of cases) {
    it(c.name, () => assert.equal(M.backgroundProblem(c.info), c.problem));
  }
});
