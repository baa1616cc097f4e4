// The page's logic without a browser: document changes, rule validation, and
// the store's load-change-save cycle against a fake back end.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const A = require('../js/actions.js');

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
    {name: 'an unknown unit', draft: draft({timeValue: '3', timeUnit: 'years'}), field: 'timeUnit'},
    {name: 'no action', draft: draft({action: null}), field: 'action'},
    {name: 'an unknown action', draft: draft({action: 'Delete'}), field: 'action'},
  ];
  for (const c of cases) {
    it(`rejects ${c.name}`, () => {
      const {rule, errors} = A.validateRule(c.draft, sampleDoc(), null);
      assert.equal(rule, null, c.name);
      assert.ok(errors[c.field], `${c.name}: error on ${c.field}, got ${JSON.stringify(errors)}`);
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
  ];
  for (const c of accepted) {
    it(`accepts ${c.name}`, () => {
      const {rule, errors} = A.validateRule(c.draft, sampleDoc(), null);
      assert.deepEqual(errors, {}, c.name);
      assert.deepEqual(rule, c.rule, c.name);
    });
  }

  it('lets an edited rule keep its own name', () => {
    const {rule} = A.validateRule(draft({name: 'Old', action: 'keep'}), sampleDoc(), 'Old');
    assert.equal(rule.name, 'Old');
  });
});

describe('document changes', () => {
  it('renames a rule in every folder that uses it and keeps its unknown members', () => {
    const doc = sampleDoc();
    A.saveRule(doc, 'Images', {name: 'Pictures', namePattern: '*.jpg', timeValue: '', timeUnit: 'days', action: 'list'});
    assert.deepEqual(doc.rules[0], {name: 'Pictures', namePattern: '*.jpg', action: 'list', color: 'blue'});
    assert.deepEqual(doc.folders[0].rules, ['Old', 'Pictures']);
    assert.deepEqual(doc.folders[1].rules, ['Old']);
  });

  it('drops a cleared age and pattern from an edited rule', () => {
    const doc = sampleDoc();
    A.saveRule(doc, 'Old', {name: 'Old', namePattern: '', timeValue: '', timeUnit: 'days', action: 'list'});
    assert.deepEqual(doc.rules[1], {name: 'Old', action: 'list'});
  });

  it('refuses to store an invalid rule', () => {
    const doc = sampleDoc();
    assert.throws(() => A.saveRule(doc, null, {name: '', action: 'list'}), A.ValidationError);
    assert.deepEqual(doc, sampleDoc());
  });

  it('removes a rule and its assignments', () => {
    const doc = sampleDoc();
    A.removeRule(doc, 'Old');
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
      A.moveRule(doc, c.rule, c.delta);
      assert.deepEqual(doc.rules.map((r) => r.name), c.order, c.name);
    });
  }

  it('adds a folder once and selects it', () => {
    const doc = sampleDoc();
    assert.equal(A.addFolder(doc, '/u/Music'), true);
    assert.equal(A.addFolder(doc, '/u/Desktop'), false);
    assert.deepEqual(doc.folders.map((f) => f.path), ['/u/Downloads', '/u/Desktop', '/u/Music']);
    assert.equal(doc.currentFolderPath, '/u/Desktop');
    assert.deepEqual(doc.folders[2], {path: '/u/Music', rules: [], backgroundActive: false});
  });

  it('selects the first remaining folder when the selected one is removed', () => {
    const doc = sampleDoc();
    A.removeFolder(doc, '/u/Downloads');
    assert.deepEqual(doc.folders.map((f) => f.path), ['/u/Desktop']);
    assert.equal(doc.currentFolderPath, '/u/Desktop');
    A.removeFolder(doc, '/u/Desktop');
    assert.equal(doc.currentFolderPath, null);
  });

  it('runs the assigned rules in the order of the rule list', () => {
    const doc = sampleDoc();
    assert.deepEqual(A.rulesToRun(doc, '/u/Downloads').map((r) => r.name), ['Images', 'Old']);
    A.setAssigned(doc, '/u/Desktop', 'Installers', true);
    const run = A.rulesToRun(doc, '/u/Desktop');
    assert.deepEqual(run.map((r) => r.name), ['Old', 'Installers']);
    assert.deepEqual(A.deletingRules(run).map((r) => r.name), ['Installers']);
  });

  it('lists a folder\'s reports newest first and marks one seen', () => {
    const doc = sampleDoc();
    const report = (t, shown) => ({folderPath: '/u/Downloads', results: [], shown, timestamp: t});
    doc.latestResults = [report('2025-01-01 10:00:00', true), report('2025-01-02 10:00:00', false),
                         {folderPath: '/u/Desktop', results: [], shown: false, timestamp: '2025-01-03 10:00:00'}];
    const reports = A.reportsForFolder(doc, '/u/Downloads');
    assert.deepEqual(reports.map((r) => [r.timestamp, r.unseen]),
                     [['2025-01-02 10:00:00', true], ['2025-01-01 10:00:00', false]]);
    A.markReportSeen(doc, reports[0].key);
    assert.equal(A.unseenReportCount(doc, '/u/Downloads'), 0);
    assert.equal(A.unseenReportCount(doc, '/u/Desktop'), 1);
  });

  it('records the outcome of confirmed deletions in a report', () => {
    const doc = sampleDoc();
    const rec = (p, status) => ({path: p, name: p.slice(1), type: 'file', rule: 'Old', action: 'confirm_delete', status});
    doc.latestResults = [{folderPath: '/u/Downloads', results: [rec('/a', 'pending'), rec('/b', 'pending'), rec('/c', 'listed')],
                          shown: true, timestamp: '2025-01-01 10:00:00'}];
    const key = A.reportKey(doc.latestResults[0]);
    A.recordReportDeletions(doc, key, new Map([['/a', 'deleted'], ['/b', 'failed'], ['/c', 'deleted']]));
    assert.deepEqual(doc.latestResults[0].results.map((r) => r.status), ['deleted', 'failed', 'listed']);
  });
});

describe('words shown for stored values', () => {
  const cases = [
    {rule: {name: 'a'}, text: 'Every entry · List only'},
    {rule: {name: 'a', namePattern: '*.dmg', timeValue: 1, timeUnit: 'weeks', action: 'delete'},
     text: 'Names like *.dmg · At least 1 week old · Delete immediately'},
    {rule: {name: 'a', timeValue: 30, action: 'confirm_delete'}, text: 'At least 30 days old · Ask before deleting'},
    {rule: {name: 'a', timeValue: 90, timeUnit: 'Days', action: 'keep'}, text: 'At least 90 seconds old · Keep'},
  ];
  for (const c of cases) {
    it(`describes ${JSON.stringify(c.rule)}`, () => assert.equal(A.describeRule(c.rule), c.text));
  }

  it('counts results per status in a fixed order', () => {
    const results = ['listed', 'pending', 'listed', 'deleted', 'odd'].map((status) => ({status}));
    assert.deepEqual(A.countStatuses(results).map((c) => [c.status, c.count]),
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
      if (method === 'delete_items') return !JSON.parse(params[0])[0].includes('locked');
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

describe('the store', () => {
  it('loads the document afresh before each change, so a report written meanwhile survives', async () => {
    const backend = fakeBackend(sampleDoc());
    const store = A.createStore(backend.call);
    await store.reload();
    // The background process adds a report after the page loaded.
    backgroundReport(backend, '2025-01-05 10:30:00');

    await store.change((doc) => A.setBackground(doc, '/u/Desktop', true));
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
    const store = A.createStore(backend.call, (doc) => seen.push(doc));
    let reports = 0;
    backend.beforeSave = () => {
      if (reports++ < 2) backgroundReport(backend, `2025-01-05 10:3${reports}:00`);
    };
    const added = await store.change((doc) => A.addFolder(doc, '/u/Music'));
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
    const store = A.createStore(backend.call);
    let reports = 0;
    backend.beforeSave = () => backgroundReport(backend, `2025-01-05 10:${String(reports++).padStart(2, '0')}:00`);
    await assert.rejects(store.change((doc) => A.addFolder(doc, '/u/Music')), /kept changing/);
    assert.equal(backend.calls.filter((c) => c === 'save_state_if_unchanged').length, A.MAX_SAVE_ATTEMPTS);
    assert.equal(JSON.parse(backend.disk).folders.length, 2);
    assert.deepEqual(store.doc, JSON.parse(backend.disk), 'the page shows what is on disk');
  });

  it('starts from an empty document when there is none', async () => {
    const backend = fakeBackend(undefined);
    const store = A.createStore(backend.call);
    await store.change((doc) => A.addFolder(doc, '/u/Music'));
    assert.deepEqual(JSON.parse(backend.disk),
                     {folders: [{path: '/u/Music', rules: [], backgroundActive: false}], rules: [],
                      latestResults: [], currentFolderPath: '/u/Music'});
  });

  it('saves nothing when the change is invalid, and shows the document on disk', async () => {
    const backend = fakeBackend(sampleDoc());
    const seen = [];
    const store = A.createStore(backend.call, (doc) => seen.push(doc));
    await assert.rejects(store.change((doc) => A.saveRule(doc, null, {name: 'Old', action: 'list'})),
                         A.ValidationError);
    assert.deepEqual(backend.calls, ['load_state_versioned']);
    assert.deepEqual(seen.pop(), sampleDoc());
  });

  it('reports a save that failed and keeps showing what is on disk', async () => {
    const backend = fakeBackend(sampleDoc());
    backend.failSave = true;
    const store = A.createStore(backend.call);
    await assert.rejects(store.change((doc) => A.removeFolder(doc, '/u/Desktop')), /could not be saved/);
    assert.equal(store.doc.folders.length, 2);
  });

  it('runs changes one at a time in the order asked', async () => {
    const backend = fakeBackend(sampleDoc());
    const store = A.createStore(backend.call);
    await Promise.all([
      store.change((doc) => A.addFolder(doc, '/u/A')),
      store.change((doc) => A.addFolder(doc, '/u/B')),
      store.change((doc) => A.moveRule(doc, 'Installers', -1)),
    ]);
    const saved = JSON.parse(backend.disk);
    assert.deepEqual(saved.folders.map((f) => f.path), ['/u/Downloads', '/u/Desktop', '/u/A', '/u/B']);
    assert.deepEqual(saved.rules.map((r) => r.name), ['Images', 'Installers', 'Old']);
  });

  it('deletes confirmed entries one by one and reports each outcome', async () => {
    const backend = fakeBackend(sampleDoc());
    const outcomes = await A.deleteEach(backend.call, ['/a', '/locked/b', '/c']);
    assert.deepEqual([...outcomes], [['/a', 'deleted'], ['/locked/b', 'failed'], ['/c', 'deleted']]);
  });
});
