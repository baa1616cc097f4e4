// Wires the page together: the store of the state document, what the page
// shows beyond it (runs, selections, messages, busy controls), the user's
// actions, and when the state is loaded again.
(function () {
  'use strict';

  const A = window.quillmereActions;
  const R = window.quillmereRender;
  const call = (method, ...params) => window.quillmereBridge.call(method, ...params);

  const RELOAD_EVERY_MS = 60 * 1000;
  // The page's own memory in its web storage, beside the state file.
  const MEMORY_KEY = 'quillmere.page';
  // Web storage holds a few megabytes: a run of more entries than this is
  // shown until the page closes, but not remembered.
  const REMEMBERED_RUN_ENTRIES = 5000;

  const ui = {
    loaded: false,
    loadFailed: false,
    info: null,            // app_info's answer: platform, home, stateFolder, agentFile
    fda: null,             // null until checked, then true or false
    fdaOpened: false,
    messages: [],          // {id, kind: 'error' | 'warn' | 'info', text}
    nextMessageId: 1,
    busy: new Set(),       // keys of the controls whose call is running
    runs: new Map(),       // folder path -> {records, ranAt (ms)}: the last "Run now"
    selections: new Map(), // results key -> Set of selected paths, only entries that can be selected
    progress: new Map(),   // results key -> {done, total, current, stopping}: a confirmation under way
    notes: new Map(),      // results key -> {kind, text}: what the last confirmation there did
    reasons: new Map(),    // path -> why its deletion failed
    resolved: new Map(),   // folder path -> Map path -> waiting record confirmed in this session
    confirming: new Map(), // folder path -> Map path -> outcome, of a confirmation not yet in the document
    outcomes: 0,           // counts the changes of statuses on the page, for what is derived from them
    openReports: new Set(),
    noneShown: false,      // the shown folder vanished: no folder is shown until the user picks one
    shownPath: null,       // the folder the view shows
    known: null,           // paths of the folders the page last showed, null before any
    removing: new Set(),   // folders the user is removing from the list
  };

  const store = A.createStore(call, documentChanged);

  // ---- The page's memory ----------------------------------------------------

  function loadMemory() {
    let memory = null;
    try {
      memory = JSON.parse(window.localStorage.getItem(MEMORY_KEY) || 'null');
    } catch (e) {
      memory = null;
    }
    if (!memory || typeof memory !== 'object') return;
    if (Array.isArray(memory.known)) ui.known = new Set(memory.known.filter((p) => typeof p === 'string'));
    for (const [path, run] of Object.entries(memory.runs || {})) {
      if (run && Array.isArray(run.records) && Number.isFinite(run.ranAt)) {
        ui.runs.set(path, {records: run.records.filter((r) => r && typeof r === 'object'), ranAt: run.ranAt});
      }
    }
    for (const [path, reason] of Object.entries(memory.reasons || {})) {
      if (typeof reason === 'string') ui.reasons.set(path, reason);
    }
  }

  function saveMemory() {
    const memory = {
      known: ui.known ? [...ui.known] : null,
      runs: Object.fromEntries([...ui.runs].filter(([, run]) => run.records.length <= REMEMBERED_RUN_ENTRIES)),
      reasons: Object.fromEntries(ui.reasons),
    };
    try {
      window.localStorage.setItem(MEMORY_KEY, JSON.stringify(memory));
    } catch (e) {
      // Storage full or unavailable: the page works on without it.
    }
  }

  // ---- Messages and busy controls -----------------------------------------

  function showMessage(kind, text) {
    ui.messages.push({id: ui.nextMessageId++, kind, text});
    if (ui.messages.length > 4) ui.messages.splice(0, ui.messages.length - 4);
    render();
  }

  function showError(error) {
    const text = error instanceof Error ? error.message : String(error);
    showMessage('error', text || 'Something went wrong.');
  }

  // Runs task() with `key` marked busy; a second start while it runs is
  // ignored. Errors go to the message area.
  async function whileBusy(key, task) {
    if (ui.busy.has(key)) return undefined;
    ui.busy.add(key);
    render();
    try {
      return await task();
    } catch (e) {
      showError(e);
      return undefined;
    } finally {
      ui.busy.delete(key);
      render();
    }
  }

  // ---- Loading ------------------------------------------------------------

  // Every document the store shows passes here. A folder that left the list
  // without the user removing it was dropped by the back end, which drops
  // folders that no longer exist on disk. If it was the one shown, the page
  // shows no folder rather than whichever comes next, and says what happened.
  function documentChanged(doc) {
    const now = new Set(A.folders(doc).map((f) => f.path));
    const left = [...(ui.known || [])].filter((path) => !now.has(path) && !ui.removing.has(path));
    if (left.includes(ui.shownPath)) ui.noneShown = true;
    for (const path of ui.runs.keys()) {
      if (!now.has(path)) ui.runs.delete(path);
    }
    forgetGone(doc);
    ui.known = now;
    saveMemory();
    render();
    for (const path of left) explainLeft(path);
  }

  async function explainLeft(path) {
    const name = A.folderDisplayName(path);
    let found = null;
    try {
      found = await call('folder_info', path);
    } catch (e) {
      found = null;
    }
    if (found && found.exists === true) {
      // The list itself was replaced (a state file that could not be read, say).
      showMessage('warn', `“${name}” is no longer in the list (${path}).`);
    } else {
      showMessage('warn', `“${name}” is gone from the list: the folder no longer exists (${path}).`);
    }
  }

  let reloadQueued = false;
  function reload() {
    if (reloadQueued) return Promise.resolve();
    reloadQueued = true;
    return store.reload()
        .then(() => {
          ui.loaded = true;
          ui.loadFailed = false;
        })
        .catch((e) => {
          if (!ui.loaded) ui.loadFailed = true;
          ui.loaded = true;
          showError(e);
        })
        .finally(() => {
          reloadQueued = false;
          render();
        });
  }

  // Where the page runs; the Full Disk Access setting exists only on macOS.
  async function loadInfo() {
    try {
      const info = await call('app_info');
      ui.info = info && typeof info === 'object' ? info : null;
    } catch (e) {
      showError(e);
    }
    render();
    checkFda();
  }

  async function checkFda() {
    if (!ui.info || ui.info.platform !== 'macos') return;
    try {
      ui.fda = (await call('check_fda')) === true;
      if (ui.fda) ui.fdaOpened = false;
    } catch (e) {
      showError(e);
    }
    render();
  }

  // ---- What is derived from large lists ------------------------------------

  // A folder may hold 100,000 results. What the page derives from them is
  // worked out once for the values it depends on and reused by every render
  // until one of them changes. Names are "what KEY", KEY being a results key
  // or "folder:<path>".
  const derived = new Map(); // name -> {deps, value}

  function once(name, deps, compute) {
    const last = derived.get(name);
    if (last && last.deps.length === deps.length && last.deps.every((d, i) => d === deps[i])) return last.value;
    const value = compute();
    derived.set(name, {deps, value});
    return value;
  }

  function reportsOf(doc, path) {
    return once('reports folder:' + path, [doc], () => A.reportsForFolder(doc, path));
  }

  function waitingFor(doc, path) {
    return once('waiting-for folder:' + path, [doc, ui.info], () => {
      const own = A.ownPathTest(ui.info);
      return A.waitingEntries(doc, path).filter((r) => !own(r.path));
    });
  }

  // The waiting entries, with what a confirmation under way has done to
  // them, and those confirmed in this session with what became of them.
  function waitingRecords(doc, path) {
    return once('records waiting:' + path, [doc, ui.info, ui.outcomes], () => {
      const live = ui.confirming.get(path) || new Map();
      const waiting = waitingFor(doc, path).map(
          (r) => (live.has(r.path) ? Object.assign({}, r, {status: live.get(r.path)}) : r));
      const listed = new Set(waiting.map((r) => r.path));
      const resolved = [...(ui.resolved.get(path) || new Map()).values()].filter((r) => !listed.has(r.path));
      return waiting.concat(resolved);
    });
  }

  // Forgets what was worked out for folders and reports that `doc` no
  // longer holds.
  function forgetGone(doc) {
    const live = new Set();
    for (const f of A.folders(doc)) {
      for (const kind of ['folder:', 'run:', 'waiting:']) live.add(kind + f.path);
      for (const r of reportsOf(doc, f.path)) live.add('report:' + r.key);
    }
    for (const name of derived.keys()) {
      if (!live.has(name.slice(name.indexOf(' ') + 1))) derived.delete(name);
    }
    for (const key of sorts.keys()) {
      if (!live.has(key)) sorts.delete(key);
    }
  }

  // ---- Results tables -------------------------------------------------------
  // A table is sorted once for its list of names, counted once for each
  // change of statuses, and only the rows in view are made (rowAt).

  const sorts = new Map(); // results key -> {records, order, sorted}

  function sameNames(a, b) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) {
      if (nameOf(a[i]) !== nameOf(b[i])) return false;
    }
    return true;
  }

  // `records` in name order. A list made again with the same names in the
  // same places, whose statuses changed, keeps the order found before.
  function sortedRecords(key, records) {
    const last = sorts.get(key);
    if (last && last.records === records) return last.sorted;
    const order = last && sameNames(last.records, records) ? last.order : A.sortOrder(records.map(nameOf));
    const sorted = order.map((i) => records[i]);
    sorts.set(key, {records, order, sorted});
    return sorted;
  }

  // A table's rows in order, its counts, and the entries that can be
  // selected and tried again. `confirmable`: its pending entries can be
  // selected for deletion and its failed ones tried again.
  function tableModel(key, records, confirmable) {
    return once('table ' + key, [records, confirmable, ui.info, ui.outcomes], () => {
      const sorted = sortedRecords(key, records);
      const own = A.ownPathTest(ui.info);
      const selectable = [];
      const failed = [];
      for (const r of confirmable ? sorted : []) {
        if (typeof r.path !== 'string' || (r.status !== 'pending' && r.status !== 'failed') || own(r.path)) continue;
        (r.status === 'pending' ? selectable : failed).push(r);
      }
      let paths = null;
      const model = {
        sorted, selectable, failed, own, counts: A.countStatuses(records),
        // The paths of `selectable` as a set, made when first asked for.
        selectablePaths() {
          if (!paths) {
            paths = new Set(selectable.map((r) => r.path));
            sharedSelections.add(paths);
          }
          return paths;
        },
      };
      // A selection keeps only what can still be selected. Outcomes take
      // their entries out of it as they come, so it is checked only when the
      // table lists other entries than before.
      once('pruned ' + key, [sorts.get(key).order, ui.info], () => {
        const selection = ui.selections.get(key);
        if (!selection || !selection.size) return;
        const can = model.selectablePaths();
        const kept = [...selection].filter((path) => can.has(path));
        if (kept.length < selection.size) ui.selections.set(key, new Set(kept));
      });
      return model;
    });
  }

  // Select all makes a table's selection the set of its selectable paths
  // (selectablePaths), which a change then copies: 100,000 paths are put in
  // a set once, not at every Select all. That set is made while the page
  // waits for the user, once the table is on screen.
  const sharedSelections = new WeakSet();

  function changeableSelection(key) {
    const set = ui.selections.get(key);
    const own = set && !sharedSelections.has(set) ? set : new Set(set || []);
    ui.selections.set(key, own);
    return own;
  }

  function prepareSelectAll(key, model) {
    if (!model.selectable.length || ui.busy.has('delete:' + key)) return;
    const prepare = () => {
      const current = derived.get('table ' + key);
      if (current && current.value === model && !ui.busy.has('delete:' + key)) model.selectablePaths();
    };
    if (typeof requestIdleCallback === 'function') {
      requestIdleCallback(prepare, {timeout: 2000});
    } else {
      setTimeout(prepare, 200);
    }
  }

  function rowView(key, r, confirmable, own) {
    const action = A.actionInfo(r.action);
    const ownEntry = own(r.path);
    const hasPath = typeof r.path === 'string';
    const selectable = confirmable && hasPath && !ownEntry && r.status === 'pending';
    let reason = null;
    if (ownEntry) {
      reason = 'Quillmere’s own files are never offered for deletion.';
    } else if (r.status === 'failed') {
      reason = ui.reasons.get(r.path) || 'It could not be deleted.';
    }
    const selection = ui.selections.get(key);
    return {
      record: r,
      path: String(r.path),
      name: nameOf(r),
      type: r.type === 'folder' ? 'Folder' : 'File',
      rule: typeof r.rule === 'string' ? r.rule : '',
      action: action.label,
      actionDanger: action.danger,
      status: String(r.status),
      statusLabel: A.statusLabel(r.status),
      reason,
      selectable,
      selected: selectable && Boolean(selection && selection.has(r.path)),
      retryable: confirmable && hasPath && !ownEntry && r.status === 'failed',
    };
  }

  function progressView(progress) {
    if (!progress) return null;
    const done = A.formatCount(progress.done);
    const total = A.formatCount(progress.total);
    return {
      done: progress.done,
      total: progress.total,
      stopping: progress.stopping,
      text: progress.stopping ? `Stopping… ${done} of ${total} done` :
                                `Deleting ${A.formatCount(progress.done + 1)} of ${total}: ${progress.current}`,
    };
  }

  // What the page shows of a results table: its rows come from rowAt(i).
  function resultsView(key, records, emptyText, confirmable) {
    const model = tableModel(key, records, confirmable);
    prepareSelectAll(key, model);
    const selection = ui.selections.get(key);
    const selectedCount = selection ? selection.size : 0;
    return {
      key,
      length: model.sorted.length,
      rowAt: (i) => rowView(key, model.sorted[i], confirmable, model.own),
      counts: model.counts.map((c) => Object.assign({text: `${A.formatCount(c.count)} ${c.label.toLowerCase()}`}, c)),
      pendingCount: model.selectable.length,
      pendingText: `${A.formatCount(model.selectable.length)} pending ` +
          `${model.selectable.length === 1 ? 'deletion waits' : 'deletions wait'} for you`,
      failedCount: model.failed.length,
      failedText: `${A.formatCount(model.failed.length)} deletions failed`,
      retryLabel: `Retry failed (${A.formatCount(model.failed.length)})`,
      selectedCount,
      deleteLabel: `Delete selected (${A.formatCount(selectedCount)})…`,
      progress: progressView(ui.progress.get(key)),
      note: ui.notes.get(key) || null,
      emptyText,
    };
  }

  function nameOf(record) {
    return typeof record.name === 'string' ? record.name : String(record.path);
  }

  // ---- The view model -----------------------------------------------------

  function ranAtText(ms) {
    const when = new Date(ms);
    const today = new Date().toDateString() === when.toDateString();
    return 'Ran at ' + (today ? when.toLocaleTimeString(undefined, {timeStyle: 'short'}) :
                                when.toLocaleString(undefined, {dateStyle: 'medium', timeStyle: 'short'}));
  }

  function viewModel() {
    const doc = store.doc;
    // The folder the user chose shows at once, before its choice is saved,
    // so that the next click acts on the folder in view.
    const chosen = ui.shownPath !== null ? A.findFolder(doc, ui.shownPath) : null;
    const current = ui.loaded && !ui.noneShown ? chosen || A.currentFolder(doc) : null;
    ui.shownPath = current ? current.path : null;
    const ruleList = A.rules(doc);
    const folderList = A.folders(doc);
    const vm = {
      loaded: ui.loaded,
      loadFailed: ui.loadFailed,
      busy: ui.busy,
      fdaMissing: ui.fda === false,
      fdaOpened: ui.fdaOpened,
      messages: ui.messages,
      noneShown: ui.loaded && !current && folderList.length > 0,
      folders: folderList.map((f) => ({
        path: f.path,
        name: A.folderDisplayName(f.path),
        selected: current !== null && f.path === current.path,
        backgroundOn: A.backgroundIsOn(f),
        waiting: waitingFor(doc, f.path).length,
        waitingText: `${A.formatCount(waitingFor(doc, f.path).length)} waiting`,
        unseen: reportsOf(doc, f.path).filter((r) => r.unseen).length,
      })),
      rules: ruleList.map((r, i) => ({
        name: r.name,
        conditions: A.describeConditions(r),
        actionLabel: A.actionInfo(r.action).label,
        danger: r.action === 'delete',
        first: i === 0,
        last: i === ruleList.length - 1,
        busy: ui.busy.has('move:' + r.name),
      })),
      folder: null,
    };
    if (!current) return vm;

    const assigned = new Set(A.assignedNames(current));
    const toRun = A.rulesToRun(doc, current.path);
    const run = ui.runs.get(current.path);
    const refused = A.folderRefusal(current.path, null, ui.info);
    const reports = reportsOf(doc, current.path);
    const waiting = waitingRecords(doc, current.path);
    let runHint = 'Write a rule first.';
    if (refused) {
      runHint = 'This folder is not cleaned.';
    } else if (toRun.length) {
      runHint = `${A.plural(toRun.length, 'rule', 'rules')} will run on this folder.`;
    } else if (ruleList.length) {
      runHint = 'Tick at least one rule to run.';
    }
    vm.folder = {
      path: current.path,
      name: A.folderDisplayName(current.path),
      refused: refused ? refused.charAt(0).toUpperCase() + refused.slice(1) : null,
      backgroundOn: A.backgroundIsOn(current),
      lastRun: typeof current.lastRun === 'string' && current.lastRun ? A.formatLocalTime(current.lastRun) : null,
      rules: ruleList.map((r) => ({
        name: r.name,
        conditions: A.describeConditions(r),
        actionLabel: A.actionInfo(r.action).label,
        danger: r.action === 'delete',
        assigned: assigned.has(r.name),
      })),
      canRun: toRun.length > 0 && !refused,
      runHint,
      run: run ? Object.assign(resultsView('run:' + current.path, run.records,
                                           'None of the ticked rules selects an entry in this folder.', true),
                               {when: ranAtText(run.ranAt)}) :
                 null,
      waiting: waiting.length ?
          Object.assign(resultsView('waiting:' + current.path, waiting, '', true),
                        {when: reports.length && reports[0].timestamp ?
                           `From the background report of ${A.formatLocalTime(reports[0].timestamp)}` : ''}) :
          null,
      reports: reports.map((r) => {
        const open = ui.openReports.has(r.key);
        return {
          key: r.key,
          title: r.timestamp ? A.formatLocalTime(r.timestamp) : 'an unknown time',
          unseen: r.unseen,
          open,
          summary: once('summary report:' + r.key, [r.results], () => reportSummary(r.results)),
          results: open ? resultsView('report:' + r.key, r.results, 'This background run found nothing.', false) : null,
        };
      }),
    };
    return vm;
  }

  function reportSummary(results) {
    if (!results.length) return 'Nothing matched';
    return [A.plural(results.length, 'entry', 'entries')]
        .concat(A.countStatuses(results).map((c) => `${A.formatCount(c.count)} ${c.label.toLowerCase()}`))
        .join(' · ');
  }

  function render() {
    R.render(viewModel(), handlers);
  }

  // ---- Confirming deletions -----------------------------------------------

  // Results keys are "run:<folder>", "waiting:<folder>" or "report:<key>".
  function folderOfKey(key) {
    const colon = key.indexOf(':');
    const kind = key.slice(0, colon);
    return kind === 'run' || kind === 'waiting' ? key.slice(colon + 1) : null;
  }

  // The records of a confirmable table.
  function recordsOf(key) {
    const folderPath = folderOfKey(key);
    if (folderPath === null) return [];
    if (key.startsWith('run:')) {
      const run = ui.runs.get(folderPath);
      return run ? run.records : [];
    }
    return waitingRecords(store.doc, folderPath);
  }

  // The order, counts and selectable entries of a confirmable table.
  function modelOf(key) {
    return tableModel(key, recordsOf(key), true);
  }

  // What the user confirmed, as it was listed.
  function entryOf(record) {
    const entry = {};
    for (const member of ['path', 'name', 'type', 'rule', 'action']) {
      if (member in record) entry[member] = record[member];
    }
    return entry;
  }

  // Shows what became of `records` (confirmed from the table `key`) as
  // `outcomes` says, one for each in order: in the run's results, in the
  // waiting list, and in `statuses` (path -> outcome) for the reports.
  function showOutcomes(key, folderPath, records, outcomes, statuses) {
    const batch = new Map();
    for (const o of outcomes) {
      batch.set(o.path, o.outcome);
      statuses.set(o.path, o.outcome);
      if (o.outcome === 'failed') {
        ui.reasons.set(o.path, o.reason);
      } else {
        ui.reasons.delete(o.path);
      }
    }
    const run = ui.runs.get(folderPath);
    for (const r of run ? run.records : []) {
      if ((r.status === 'pending' || r.status === 'failed') && batch.has(r.path)) r.status = batch.get(r.path);
    }
    if (key.startsWith('waiting:')) {
      const resolved = ui.resolved.get(folderPath) || new Map();
      const live = ui.confirming.get(folderPath) || new Map();
      for (const r of records) {
        resolved.set(r.path, Object.assign({}, r, {status: batch.get(r.path)}));
        live.set(r.path, batch.get(r.path));
      }
      ui.resolved.set(folderPath, resolved);
      ui.confirming.set(folderPath, live);
    }
    if (ui.selections.has(key)) {
      const selection = changeableSelection(key);
      for (const path of batch.keys()) selection.delete(path);
    }
    ui.outcomes += 1;
  }

  // Deletes `records` of the table `key` in batches, with the progress and
  // a Cancel button above the table, and shows what became of each entry as
  // its batch is answered: in the run's results, the waiting list, every
  // report of the folder, and a note above the table.
  async function confirmEntries(key, records) {
    const folderPath = folderOfKey(key);
    if (folderPath === null || !records.length || ui.busy.has('delete:' + key)) return;
    const progress = {done: 0, total: records.length, current: '', stopping: false};
    ui.progress.set(key, progress);
    await whileBusy('delete:' + key, async () => {
      const statuses = new Map();
      let outcomes = [];
      try {
        outcomes = await A.confirmInBatches(call, folderPath, records.map(entryOf), {
          onBatch(batch, done) {
            progress.done = done;
            progress.current = nameOf(batch[0]);
            render();
            // Cancel takes the focus from the button that started the deletion.
            if (!done) R.requestFocusIfLost('cancel-delete:' + key);
          },
          // Shown with the next batch's progress, or the note at the end.
          onOutcomes(answered, done) {
            progress.done = done;
            showOutcomes(key, folderPath, records.slice(done - answered.length, done), answered, statuses);
          },
          stopped: () => progress.stopping,
        });
      } finally {
        ui.progress.delete(key);
      }
      const untouched = records.length - outcomes.length;
      const stopped = untouched ?
          `You stopped the deletion: ${A.plural(untouched, 'entry was', 'entries were')} not touched. ` : '';
      ui.notes.set(key, {kind: outcomes.some((o) => o.outcome === 'failed') ? 'error' : 'info',
                         text: (stopped + A.describeOutcomes(outcomes)).trim()});
      saveMemory();
      render();
      R.requestFocusIfLost('note-dismiss:' + key);
      const inReports = reportsOf(store.doc, folderPath).some((rep) => rep.results.some((r) => statuses.has(r.path)));
      try {
        if (inReports) await store.change((doc) => A.recordOutcomes(doc, folderPath, statuses));
      } finally {
        ui.confirming.delete(folderPath);
        ui.outcomes += 1;
      }
    });
  }

  // The confirmation names how many entries, how many of them are folders,
  // and the first few; the rest are counted.
  async function deleteSelected(key) {
    if (ui.busy.has('delete:' + key)) return;
    const selection = ui.selections.get(key) || new Set();
    const records = modelOf(key).selectable.filter((r) => selection.has(r.path));
    if (!records.length) return;
    const count = A.plural(records.length, 'entry', 'entries');
    const folders = records.filter((r) => r.type === 'folder').length;
    const shown = records.slice(0, 6);
    const sure = await R.confirm({
      title: `Delete ${count} permanently?`,
      text: (folders ? `${A.plural(records.length - folders, 'file', 'files')} and ` +
                       `${A.plural(folders, 'folder', 'folders')} with everything in them. ` : '') +
          'They are removed from disk now. They do not go to the Trash and cannot be brought back.',
      items: shown.map((r) => (r.type === 'folder' ? `${nameOf(r)} (folder and everything in it)` : nameOf(r))),
      more: records.length > shown.length ? `and ${A.formatCount(records.length - shown.length)} more` : null,
      confirmLabel: `Delete ${count}`,
      danger: true,
    });
    if (!sure) return;
    await confirmEntries(key, records);
  }

  // Shows a change of selection in the rows and counts on screen, without
  // making the table again.
  function selectionChanged(key) {
    R.updateSelection(resultsView(key, recordsOf(key), '', true));
  }

  // ---- Handlers -----------------------------------------------------------

  function showFolder(path) {
    ui.noneShown = false;
    ui.shownPath = path;
  }

  const handlers = {
    addFolder() {
      whileBusy('add-folder', async () => {
        const chosen = await call('select_folder');
        if (!chosen || typeof chosen.path !== 'string' || chosen.path === '') return;
        const path = chosen.path;
        const name = A.folderDisplayName(path);
        const found = await call('folder_info', path);
        if (!found || found.exists !== true) {
          showMessage('error', `“${name}” was not added: there is no folder at ${path}.`);
          return;
        }
        const refusal = A.folderRefusal(path, found.realPath, ui.info);
        if (refusal) {
          showMessage('error', `“${name}” was not added: ${refusal}. Choose a folder inside it, such as Downloads.`);
          return;
        }
        if (!A.findFolder(store.doc, path)) {
          const inside = A.watchedInside(store.doc, path, found.realPath);
          if (inside.length) {
            const sure = await R.confirm({
              title: `“${name}” holds ${inside.length === 1 ? 'a folder' : 'folders'} you already watch`,
              text: `The rules you tick for “${name}” also act on everything in ` +
                  `${inside.length === 1 ? 'that folder' : 'those folders'}, and can delete ` +
                  `${inside.length === 1 ? 'it' : 'them'} as a whole.`,
              items: inside.map((f) => f.path),
              confirmLabel: 'Add anyway',
              danger: true,
            });
            if (!sure) return;
          }
        }
        const added = await store.change((doc) => A.addFolder(doc, path));
        showFolder(path);
        R.requestFocus('folder-heading');
        if (!added) showMessage('info', `“${name}” is already in the list.`);
      });
    },

    selectFolder(path) {
      showFolder(path);
      whileBusy('select:' + path, () => store.change((doc) => A.selectFolder(doc, path)));
    },

    async removeFolder(path) {
      const sure = await R.confirm({
        title: `Remove “${A.folderDisplayName(path)}” from the list?`,
        text: 'Quillmere stops looking at this folder. Nothing in the folder is deleted.',
        items: [path],
        confirmLabel: 'Remove folder',
        danger: false,
      });
      if (!sure) return;
      await whileBusy('remove:' + path, async () => {
        ui.removing.add(path);
        try {
          await store.change((doc) => A.removeFolder(doc, path));
        } finally {
          ui.removing.delete(path);
        }
        ui.runs.delete(path);
        ui.selections.delete('run:' + path);
        ui.selections.delete('waiting:' + path);
        ui.resolved.delete(path);
        saveMemory();
      });
    },

    async setBackground(path, on) {
      const doc = store.doc;
      const deleting = A.deletingRules(A.rulesToRun(doc, path));
      if (on && deleting.length) {
        const sure = await R.confirm({
          title: 'Delete in the background?',
          text: 'Rules ticked for this folder delete what they match. Background runs will delete ' +
              'those entries permanently every half hour, without asking.',
          items: deleting.map((r) => r.name),
          confirmLabel: 'Turn on background runs',
          danger: true,
        });
        if (!sure) {
          render();
          return;
        }
      }
      await whileBusy('bg:' + path, () => store.change((d) => A.setBackground(d, path, on)));
    },

    async setAssigned(path, name, on) {
      const folder = A.findFolder(store.doc, path);
      const rule = A.findRule(store.doc, name);
      if (on && folder && rule && rule.action === 'delete' && A.backgroundIsOn(folder)) {
        const sure = await R.confirm({
          title: `Use “${name}” in the background?`,
          text: 'This rule deletes what it matches, and background runs are on for this folder: ' +
              'matching entries will be deleted permanently every half hour, without asking.',
          confirmLabel: 'Use this rule',
          danger: true,
        });
        if (!sure) {
          render();
          return;
        }
      }
      await whileBusy('assign:' + name, () => store.change((d) => A.setAssigned(d, path, name, on)));
    },

    async run(path) {
      const key = 'run:' + path;
      if (ui.busy.has(key)) return;
      const ruleList = A.rulesToRun(store.doc, path);
      if (!ruleList.length) return;
      const deleting = A.deletingRules(ruleList);
      if (deleting.length) {
        const sure = await R.confirm({
          title: 'Delete matches permanently?',
          text: `${deleting.length === 1 ? 'This rule deletes' : 'These rules delete'} what ` +
              `${deleting.length === 1 ? 'it matches' : 'they match'} in “${A.folderDisplayName(path)}” ` +
              'as soon as the run starts. Deleted entries do not go to the Trash.',
          items: deleting.map((r) => r.name),
          confirmLabel: 'Run and delete',
          danger: true,
        });
        if (!sure) return;
      }
      await whileBusy(key, async () => {
        const text = await call('run_rules', path, JSON.stringify(ruleList));
        ui.runs.set(path, {records: A.parseRunResults(text), ranAt: Date.now()});
        ui.selections.set(key, new Set());
        ui.notes.delete(key);
        saveMemory();
      });
    },

    setSelected(key, path, on) {
      const set = changeableSelection(key);
      if (on && modelOf(key).selectable.some((r) => r.path === path)) {
        set.add(path);
      } else {
        set.delete(path);
      }
      selectionChanged(key);
    },

    selectAll(key) {
      ui.selections.set(key, modelOf(key).selectablePaths());
      selectionChanged(key);
    },

    selectNone(key) {
      ui.selections.set(key, new Set());
      selectionChanged(key);
    },

    deleteSelected,

    cancelDeletion(key) {
      const progress = ui.progress.get(key);
      if (!progress || progress.stopping) return;
      progress.stopping = true;
      render();
    },

    retry(key, path) {
      const record = modelOf(key).failed.find((r) => r.path === path);
      if (record) confirmEntries(key, [record]);
    },

    retryFailed(key) {
      confirmEntries(key, modelOf(key).failed);
    },

    dismissNote(key) {
      ui.notes.delete(key);
      render();
    },

    toggleReport(reportKey) {
      if (ui.openReports.has(reportKey)) {
        ui.openReports.delete(reportKey);
        render();
        return;
      }
      ui.openReports.add(reportKey);
      render();
      const report = (store.doc.latestResults || []).find(
          (r) => r && typeof r === 'object' && A.reportKey(r) === reportKey);
      if (report && report.shown !== true) {
        store.change((doc) => A.markReportSeen(doc, reportKey)).catch(showError);
      }
    },

    dismiss(id) {
      ui.messages = ui.messages.filter((m) => m.id !== id);
      render();
    },

    openFda() {
      whileBusy('fda-open', async () => {
        const opened = await call('open_fda_settings');
        if (opened !== true) {
          throw new Error('System Settings could not be opened. Open it yourself and go to ' +
                          'Privacy & Security, then Full Disk Access.');
        }
        ui.fdaOpened = true;
      });
    },

    retryLoad() {
      whileBusy('retry-load', () => {
        ui.loaded = false;
        return reload();
      });
    },

    addRule() {
      openRuleEditor(null);
    },

    editRule(name) {
      openRuleEditor(name);
    },

    moveRule(name, delta) {
      whileBusy('move:' + name, () => store.change((doc) => A.moveRule(doc, name, delta)));
    },
  };

  // ---- The rule editor ----------------------------------------------------

  // {originalName: string | null, useFor: folder path | null, saving: boolean}
  let editing = null;

  function openRuleEditor(name) {
    const rule = name === null ? null : A.findRule(store.doc, name);
    if (name !== null && !rule) return;
    // A new rule written while a folder is shown is offered for that folder.
    const useFor = rule || !ui.shownPath ? null : ui.shownPath;
    editing = {originalName: rule ? rule.name : null, useFor, saving: false};
    const known = (v, list) => list.includes(v);
    R.ruleEditor.open({
      title: rule ? `Edit rule “${rule.name}”` : 'New rule',
      canRemove: Boolean(rule),
      useFor: useFor ? {name: A.folderDisplayName(useFor)} : null,
      values: rule ? {
        name: rule.name,
        namePattern: typeof rule.namePattern === 'string' ? rule.namePattern : '',
        timeValue: rule.timeValue === undefined || rule.timeValue === null ? '' : String(rule.timeValue),
        timeUnit: known(rule.timeUnit, A.TIME_UNITS) ? rule.timeUnit : 'days',
        action: rule.action === undefined || rule.action === null ? 'list' : rule.action,
      } :
                     {name: '', namePattern: '', timeValue: '', timeUnit: 'days', action: 'list'},
    });
  }

  // The folders with background runs on where saving `draft` starts
  // deleting in the background.
  function newBackgroundDeletion(draft, originalName, useFor) {
    if (draft.action !== 'delete') return [];
    const doc = store.doc;
    const before = originalName === null ? null : A.findRule(doc, originalName);
    const users = before && before.action !== 'delete' ?
        A.folders(doc).filter((f) => A.assignedNames(f).includes(originalName)) :
        [];
    if (useFor && !users.some((f) => f.path === useFor)) {
      const folder = A.findFolder(doc, useFor);
      if (folder) users.push(folder);
    }
    return users.filter((f) => A.backgroundIsOn(f));
  }

  async function saveEditedRule() {
    if (!editing || editing.saving) return;
    const draft = R.ruleEditor.read();
    const check = A.validateRule(draft, store.doc, editing.originalName);
    if (!check.rule) {
      R.ruleEditor.showErrors(check.errors);
      return;
    }
    const {originalName} = editing;
    const useFor = draft.useHere ? editing.useFor : null;
    const background = newBackgroundDeletion(draft, originalName, useFor);
    if (background.length) {
      const sure = await R.confirm({
        title: 'Delete in the background?',
        text: `“${check.rule.name}” deletes what it matches, and background runs are on for ` +
            `${background.length === 1 ? 'a folder that uses' : 'folders that use'} it: matching entries ` +
            'will be deleted permanently every half hour, without asking.',
        items: background.map((f) => f.path),
        confirmLabel: 'Save and delete in the background',
        danger: true,
      });
      if (!sure || !editing) return;
    }
    editing.saving = true;
    R.ruleEditor.setBusy(true);
    try {
      const saved = await store.change((doc) => {
        const rule = A.saveRule(doc, originalName, draft);
        if (useFor) A.setAssigned(doc, useFor, rule.name, true);
        return rule;
      });
      R.ruleEditor.close();
      editing = null;
      const checkbox = ui.shownPath ? 'assign:' + saved.name : null;
      R.requestFocus(originalName === null && checkbox ? checkbox : 'rule-edit:' + saved.name);
    } catch (e) {
      R.ruleEditor.showErrors(e instanceof A.ValidationError ? e.fields : {form: e.message});
    } finally {
      if (editing) editing.saving = false;
      R.ruleEditor.setBusy(false);
    }
  }

  async function removeEditedRule() {
    if (!editing || editing.originalName === null || editing.saving) return;
    const name = editing.originalName;
    const users = A.folders(store.doc).filter((f) => A.assignedNames(f).includes(name)).length;
    const sure = await R.confirm({
      title: `Remove the rule “${name}”?`,
      text: users ? `It is also taken off the ${A.plural(users, 'folder', 'folders')} that use it. ` +
              'No files are touched.' :
                    'No files are touched.',
      confirmLabel: 'Remove rule',
      danger: false,
    });
    if (!sure) return;
    editing.saving = true;
    R.ruleEditor.setBusy(true);
    try {
      await store.change((doc) => A.removeRule(doc, name));
      R.ruleEditor.close();
      editing = null;
      R.requestFocus('add-rule');
    } catch (e) {
      R.ruleEditor.showErrors({form: e.message});
    } finally {
      if (editing) editing.saving = false;
      R.ruleEditor.setBusy(false);
    }
  }

  // ---- Start --------------------------------------------------------------

  function start() {
    loadMemory();
    R.ruleEditor.setup(A.ACTIONS, {save: saveEditedRule, remove: removeEditedRule, patternProblem: A.patternProblem});
    document.getElementById('add-folder').addEventListener('click', handlers.addFolder);
    document.getElementById('add-rule').addEventListener('click', handlers.addRule);
    render();
    loadInfo();
    reload();
    window.addEventListener('focus', () => {
      reload();
      checkFda();
    });
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') reload();
    });
    setInterval(() => {
      if (document.visibilityState === 'visible') reload();
    }, RELOAD_EVERY_MS);
  }

  start();
})();
