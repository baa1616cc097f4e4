// What the page shows, derived from the state document and the page's own
// state (`ui`, which app.js keeps): the folder and rule lists with their
// badges, the results tables with their order, counts, selections and
// progress, the waiting list and the reports. No DOM and no back end here,
// so node tests can load it (page/tests/viewmodel.test.js).
quillmereModule('quillmereViewModel',
                ['quillmereWording', 'quillmereModel', 'quillmereHistory', 'quillmereReasons', 'quillmereHistoryModel',
                 'quillmereUnreadable', 'quillmereFilter', 'quillmereSchedule', 'quillmereConditions'],
                function (W, M, H, Reasons, HistoryModel, Unreadable, Filter, Schedule, C) {
  'use strict';

  // The page's own state, beside the document, as app.js starts it.
  function initialUi() {
    return {
      loaded: false,
      loadFailed: false,
      stateProblem: null,    // {status, reason, path, canStartAnew}: the state file could not be had
      unavailable: new Map(), // folder path -> {notFound, reason}: watched folders that cannot be used now
      info: null,            // app_info's answer: platform, home, stateFolder, agentFile, logsFolder, backgroundAgent
      refusals: new Map(),   // folder path -> why it may not be watched ({reason, advice}) or null, as folder_info says
      fda: null,             // null until checked, then true or false
      fdaOpened: false,
      messages: [],          // {id, kind: 'error' | 'warn' | 'info', text, system, ...}: see messages.js
      busy: new Set(),       // keys of the controls whose call is running
      runs: new Map(),       // folder path -> {records, ranAt (ms), rules (rulesKey)}: the last "Run now";
                             // partial (and reading: the count of all) while it runs or is read
      unkept: new Map(),     // folder path -> {count, pending, ranAt}: a last run too large to remember
      selections: new Map(), // results key -> Set of selected paths, only entries that can be selected
      progress: new Map(),   // results key -> {done, total, current, stopping}: a confirmation under way
      notes: new Map(),      // results key -> {kind, text}: what the last confirmation there did
      reasons: new Map(),    // path -> why its deletion failed
      resolved: new Map(),   // folder path -> Map path -> waiting record confirmed in this session
      confirming: new Map(), // folder path -> Map path -> outcome, of a confirmation not yet in the document
      outcomes: 0,           // counts the changes of statuses on the page, for what is derived from them
      openReports: new Set(),
      view: 'folder',        // the main view: 'folder' or 'history'
      history: null,         // read_history's entries, null until read
      trashed: [],           // the history's records of the items still in the Trash, newest first
      unrecordedTrash: [],   // items in a Trash from a watched folder that the history does not show
      previews: new Map(),   // folder path -> {records, at (ms), rules (rulesKey)}: the last preview
      sortBy: new Map(),     // results key -> 'name' | 'size' | 'age'
      filters: new Map(),    // results key -> the text its filter box holds
      modes: new Map(),      // results key -> 'trash' | 'delete': the last confirmation there
      puttingBack: new Set(), // paths being put back
      puttingBackRuns: new Set(), // keys of runs whose items are being put back
      historyPages: {runs: 0, trash: 0}, // the page of each History table shown, 0 the newest
      noneShown: false,      // the shown folder vanished: no folder is shown until the user picks one
      shownPath: null,       // the folder the view shows
      known: null,           // paths of the folders the page last showed, null before any
      removing: new Set(),   // folders the user is removing from the list
    };
  }

  // Runs of more entries than this are not kept in the page's web storage,
  // which holds a few megabytes.
  const REMEMBERED_RUN_ENTRIES = 5000;

  // What a run of `ruleList` depends on, as text: the rules' names, patterns,
  // ages, sizes, kinds and actions in their order.
  function rulesKey(ruleList) {
    return JSON.stringify(ruleList.map((r) => [r.name, r.namePattern, r.timeValue, r.timeUnit, r.action,
                                               r.sizeValue, r.sizeUnit, r.appliesTo]));
  }

  function nameOf(record) {
    return typeof record.name === 'string' ? record.name : String(record.path);
  }

  // Results keys are "run:<folder>", "waiting:<folder>", "preview:<folder>"
  // or "report:<key>".
  function folderOfKey(key) {
    const colon = key.indexOf(':');
    const kind = key.slice(0, colon);
    return kind === 'run' || kind === 'waiting' ? key.slice(colon + 1) : null;
  }

  function ranAtText(ms) {
    const when = new Date(ms);
    const today = new Date().toDateString() === when.toDateString();
    return 'Ran at ' + (today ? W.formatClock(ms) : W.formatTime(ms));
  }

  // How a table can be sorted, and the value each order goes by: sizes
  // largest first, ages oldest first; records without one come last.
  const SORTS = [
    {value: 'name', label: 'Name'},
    {value: 'size', label: 'Size', of: (r) => H.sizeOf(r), before: (a, b) => b - a},
    {value: 'age', label: 'Age', of: (r) => ageOf(r), before: (a, b) => a - b},
  ];

  // When a previewed entry's age counts from, in milliseconds, or null.
  function ageOf(record) {
    const ms = typeof record.ageDate === 'string' ? H.localTime(record.ageDate) : NaN;
    return Number.isFinite(ms) ? ms : null;
  }

  // `order` (indices of `records`) sorted by `by`, stable, so that equal
  // values keep the order given.
  function orderBy(records, order, by) {
    const sort = SORTS.find((s) => s.value === by);
    if (!sort || !sort.of) return order;
    const values = new Map(order.map((i) => [i, sort.of(records[i])]));
    const rank = new Map(order.map((i, place) => [i, place]));
    return [...order].sort((i, j) => {
      const a = values.get(i);
      const b = values.get(j);
      if (a === null || b === null) return (a === null) - (b === null) || rank.get(i) - rank.get(j);
      return sort.before(a, b) || rank.get(i) - rank.get(j);
    });
  }

  // The sum of the sizes `records` have, and how many have none.
  function totalSize(records) {
    let total = 0;
    let unknown = 0;
    for (const r of records) {
      const size = H.sizeOf(r);
      if (size === null) {
        unknown += 1;
      } else {
        total += size;
      }
    }
    return {total, unknown};
  }

  // What a preview's entries would come to, by action, in the order the
  // rule editor offers the actions.
  function countActions(records) {
    const counts = new Map();
    for (const r of records) {
      const label = W.actionInfo(r.action).label;
      counts.set(label, (counts.get(label) || 0) + 1);
    }
    const order = W.ACTIONS.map((a) => a.label);
    const rank = (label) => (order.includes(label) ? order.indexOf(label) : order.length);
    return [...counts].sort((a, b) => rank(a[0]) - rank(b[0]))
        .map(([label, count]) => ({status: 'preview', label, count}));
  }

  // What a run would delete, from its preview's records: {text: how many
  // and how much space, or "nothing"; items: the first six, largest first,
  // with their sizes; more: how many are left}.
  function deletionPreview(records) {
    // An entry held whatever the rules say (left alone, still downloading) is not deleted.
    const doomed = records.filter((r) => r.action === 'delete' && !r.held);
    const order = orderBy(doomed, doomed.map((r, i) => i), 'size');
    const shown = order.slice(0, 6).map((i) => doomed[i]);
    return {
      text: doomed.length ?
          `${W.plural(doomed.length, 'entry', 'entries')}, ${W.formatSize(totalSize(doomed).total)} in all, ` +
              'largest first below' :
          'nothing',
      items: shown.map((r) => `${nameOf(r)}${r.type === 'folder' ? ' (folder)' : ''} · ${W.formatSize(H.sizeOf(r))}`),
      more: doomed.length > shown.length ? `and ${W.formatCount(doomed.length - shown.length)} more` : null,
    };
  }

  // A report in a line; what it could not read comes first, and a report
  // that could not read its folder never says "Nothing matched".
  function reportSummary(results, unreadable = []) {
    const told = unreadable.length ? [`Could not read ${W.plural(unreadable.length, 'folder', 'folders')}`] : [];
    if (!results.length) return told.length ? told[0] : 'Nothing matched';
    return told.concat([W.plural(results.length, 'entry', 'entries')])
        .concat(W.countStatuses(results).map((c) => `${W.formatCount(c.count)} ${c.label.toLowerCase()}`))
        .join(' · ');
  }

  // The view model of the page whose state is `ui` and whose document
  // getDoc() gives. `whenIdle(task)` runs a task while the page waits for
  // the user (absent: such work is left until it is needed).
  function createViewModel(ui, getDoc, {whenIdle = null} = {}) {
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
      return once('reports folder:' + path, [doc], () => M.reportsForFolder(doc, path));
    }

    function waitingFor(doc, path) {
      return once('waiting-for folder:' + path, [doc, ui.info, ui.history], () => {
        const own = M.ownPathTest(ui.info);
        return M.waitingEntries(doc, path, ui.history || []).filter((r) => !own(r.path));
      });
    }

    // The history entries of the items still in the Trash, by path (the
    // newest of each).
    function trashedByPath() {
      return once('trash history', [ui.trashed], () => {
        const byPath = new Map();
        for (const entry of ui.trashed) {
          if (!byPath.has(entry.path)) byPath.set(entry.path, entry);
        }
        return byPath;
      });
    }

    // Why each entry failed last, by path, as the history recorded it: a
    // run's results carry no reason.
    function failedReasons() {
      return once('failed history', [ui.history], () => {
        const byPath = new Map();
        for (const entry of ui.history || []) {
          if (entry.outcome === 'failed' && typeof entry.path === 'string' && typeof entry.reason === 'string') {
            byPath.set(entry.path, entry.reason);
          }
        }
        return byPath;
      });
    }

    // The waiting entries, with what a confirmation under way has done to
    // them, and those confirmed in this session with what became of them.
    function waitingRecords(doc, path) {
      return once('records waiting:' + path, [doc, ui.info, ui.outcomes, ui.history], () => {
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
      for (const f of M.folders(doc)) {
        for (const kind of ['folder:', 'run:', 'waiting:', 'preview:']) live.add(kind + f.path);
        for (const r of reportsOf(doc, f.path)) live.add('report:' + r.key);
      }
      live.add('history');
      for (const name of derived.keys()) {
        if (!live.has(name.slice(name.indexOf(' ') + 1))) derived.delete(name);
      }
      for (const key of sorts.keys()) {
        if (!live.has(key)) sorts.delete(key);
      }
      for (const key of filters.keys()) {
        if (!live.has(key)) filters.delete(key);
      }
    }

    // ---- Results tables -------------------------------------------------------
    // A table is sorted once for its list of names and its order, counted
    // once for each change of statuses, and only the rows in view are made
    // (rowAt).

    const sorts = new Map(); // results key -> {records, order (by name), by, sorted}

    function sameNames(a, b) {
      if (a.length !== b.length) return false;
      for (let i = 0; i < a.length; i++) {
        if (nameOf(a[i]) !== nameOf(b[i])) return false;
      }
      return true;
    }

    // `records` in the order the table is sorted by, equal ones by name. A
    // list made again with the same names in the same places, whose
    // statuses changed, keeps the name order found before.
    function sortedRecords(key, records) {
      const by = ui.sortBy.get(key) || 'name';
      const last = sorts.get(key);
      if (last && last.records === records && last.by === by) return last.sorted;
      const order = last && sameNames(last.records, records) ? last.order : W.sortOrder(records.map(nameOf));
      const sorted = orderBy(records, order, by).map((i) => records[i]);
      sorts.set(key, {records, order, by, sorted});
      return sorted;
    }

    // A table's rows in order, its counts, and the entries that can be
    // selected and tried again. `confirmable`: its pending entries can be
    // selected for deletion and its failed ones tried again.
    function tableModel(key, records, confirmable) {
      const by = ui.sortBy.get(key) || 'name';
      return once('table ' + key, [records, confirmable, ui.info, ui.outcomes, by], () => {
        const sorted = sortedRecords(key, records);
        const own = M.ownPathTest(ui.info);
        // The records of a run all lie in its folder (marked by recordsOfTable).
        const noneOwn = typeof records.base === 'string' && own.noneBelow(records.base);
        const selectable = [];
        const failed = [];
        for (const r of confirmable ? sorted : []) {
          if (typeof r.path !== 'string' || (r.status !== 'pending' && r.status !== 'failed') ||
              (!noneOwn && own(r.path))) {
            continue;
          }
          (r.status === 'pending' ? selectable : failed).push(r);
        }
        let paths = null;
        const preview = key.startsWith('preview:');
        const model = {
          sorted, selectable, failed, own,
          counts: preview ? countActions(records) : W.countStatuses(records),
          size: totalSize(records),
          // Whether the records carry sizes and ages (a preview's do).
          sized: records.some((r) => 'size' in r || 'ageDate' in r),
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
      if (whenIdle) whenIdle(prepare);
    }

    function rowView(key, r, confirmable, own) {
      const action = W.actionInfo(r.action);
      const ownEntry = own(r.path);
      const hasPath = typeof r.path === 'string';
      const selectable = confirmable && hasPath && !ownEntry && r.status === 'pending';
      const name = nameOf(r);
      let reason = null;
      if (ownEntry) {
        reason = {text: 'Quillmere’s own files are never offered for deletion', system: '',
                  title: `Why “${name}” is not offered`};
      } else if (r.status === 'failed') {
        const said = ui.reasons.get(r.path) || failedReasons().get(r.path);
        const trash = (ui.modes.get(key) || (r.action === 'trash' ? 'trash' : null)) === 'trash';
        reason = Object.assign(said ? Reasons.explain(said) : {text: 'Quillmere could not say why', system: ''},
                               {title: `Why “${name}” could not be ${trash ? 'moved to the Trash' : 'deleted'}`});
      } else if (r.status === 'changed') {
        const said = ui.reasons.get(r.path);
        reason = Object.assign(said ? Reasons.explain(said)
                                    : {text: 'Another entry took its place after it was listed; it was left alone', system: ''},
                               {title: `Why “${name}” was left alone`});
      }
      const selection = ui.selections.get(key);
      const age = ageOf(r);
      return {
        record: r,
        path: String(r.path),
        name,
        nameParts: W.nameParts(name),
        type: r.type === 'folder' ? 'Folder' : 'File',
        rule: typeof r.rule === 'string' ? r.rule : '',
        action: action.label,
        actionDanger: action.danger,
        status: String(r.status),
        statusLabel: W.statusLabel(r.status),
        reason,
        selectable,
        selected: selectable && Boolean(selection && selection.has(r.path)),
        retryable: confirmable && hasPath && !ownEntry && r.status === 'failed',
        sizeText: W.formatSize(H.sizeOf(r)),
        ageText: age === null ? '—' : W.formatAgo(age),
        ageTitle: age === null ? '' : W.formatTime(age),
        puttable: r.status === 'trashed' && hasPath && trashedByPath().has(r.path),
        puttingBack: ui.puttingBack.has(r.path),
      };
    }

    function progressView(progress) {
      if (!progress) return null;
      const done = W.formatCount(progress.done);
      const total = W.formatCount(progress.total);
      return {
        done: progress.done,
        total: progress.total,
        stopping: progress.stopping,
        text: progress.stopping ? `Stopping… ${done} of ${total} done` :
            progress.mode === 'trash' ?
                `Moving ${W.formatCount(progress.done + 1)} of ${total} to the Trash: ${progress.current}` :
                `Deleting ${W.formatCount(progress.done + 1)} of ${total}: ${progress.current}`,
      };
    }

    // ---- Filters ---------------------------------------------------------------

    const filters = new Map(); // results key -> its filter (Filter.createFilter)

    // The rows of a table that its filter lets through, in order: the
    // sorted list itself when the filter is blank.
    function filteredRows(key, sorted) {
      const text = ui.filters.get(key) || '';
      if (!filters.has(key)) filters.set(key, Filter.createFilter());
      const narrow = filters.get(key);
      return once('filtered ' + key, [sorted, text], () => {
        const found = narrow(sorted, text, nameOf);
        // Names are folded for the filter while the page waits for the user.
        if (!found && whenIdle && sorted.length) whenIdle(() => narrow.prepare(sorted, nameOf));
        if (!found) return sorted;
        // Everything let through: the same rows, marked as filtered.
        const rows = found.length === sorted.length ? sorted.slice() : found.map((i) => sorted[i]);
        return rows;
      });
    }

    // The paths of a table's selectable entries that its filter shows: what
    // Select all takes while a filter narrows the table.
    function selectableShown(key) {
      const model = modelOf(key);
      if (!(ui.filters.get(key) || '').trim()) return model.selectablePaths();
      const can = model.selectablePaths();
      return new Set(filteredRows(key, model.sorted).filter((r) => can.has(r.path)).map((r) => r.path));
    }

    // What the page shows of a results table: its rows come from rowAt(i),
    // `length` of them, those its filter lets through of `total`.
    function resultsView(key, records, emptyText, confirmable) {
      const model = tableModel(key, records, confirmable);
      prepareSelectAll(key, model);
      const selection = ui.selections.get(key);
      const selectedCount = selection ? selection.size : 0;
      const rows = filteredRows(key, model.sorted);
      const filterText = ui.filters.get(key) || '';
      return {
        key,
        length: rows.length,
        total: model.sorted.length,
        filter: {
          text: filterText,
          countText: rows === model.sorted ? '' : `${W.formatCount(rows.length)} of ${W.formatCount(model.sorted.length)}`,
          noneText: rows.length || rows === model.sorted ? '' : `No name or path holds “${filterText.trim()}”.`,
        },
        rowAt: (i) => rowView(key, rows[i], confirmable, model.own),
        counts: model.counts.map((c) => Object.assign({text: `${W.formatCount(c.count)} ${c.label.toLowerCase()}`}, c)),
        sized: model.sized,
        totalText: !model.sized ? null :
            `${W.formatSize(model.size.total)} in all` + (model.size.unknown ?
                ` (${W.plural(model.size.unknown, 'entry', 'entries')} without a size)` : ''),
        sortBy: ui.sortBy.get(key) || 'name',
        sorts: SORTS.map((o) => ({value: o.value, label: o.label})),
        pendingCount: model.selectable.length,
        pendingText: `${W.formatCount(model.selectable.length)} pending ` +
            `${model.selectable.length === 1 ? 'deletion waits' : 'deletions wait'} for you`,
        failedCount: model.failed.length,
        failedText: `${W.formatCount(model.failed.length)} deletions failed`,
        retryLabel: `Retry failed (${W.formatCount(model.failed.length)})`,
        selectedCount,
        deleteLabel: `Delete selected (${W.formatCount(selectedCount)})…`,
        progress: progressView(ui.progress.get(key)),
        note: ui.notes.get(key) || null,
        emptyText,
      };
    }

    // ---- The history ----------------------------------------------------------

    const historyView = HistoryModel.createHistoryView(ui, once);

    // ---- The view model -----------------------------------------------------

    // What is said of a run too large to be kept over a restart.
    function unkeptView(unkept) {
      const pending = unkept.pending ?
          ` (${W.formatCount(unkept.pending)} of them waiting for you to confirm)` : '';
      return {
        text: `The last Run now of this folder, ${ranAtText(unkept.ranAt).slice('Ran '.length)}, found ` +
            `${W.plural(unkept.count, 'entry', 'entries')}${pending}. That was too many to keep when Quillmere ` +
            'closed, so they are not shown here. Press Run now to list them again.',
      };
    }

    function viewModel() {
      const doc = getDoc();
      // The folder the user chose shows at once, before its choice is saved,
      // so that the next click acts on the folder in view.
      const chosen = ui.shownPath !== null ? M.findFolder(doc, ui.shownPath) : null;
      const current = ui.loaded && !ui.noneShown ? chosen || M.currentFolder(doc) : null;
      ui.shownPath = current ? current.path : null;
      const ruleList = M.rules(doc);
      const folderList = M.folders(doc);
      const historyShown = ui.loaded && !ui.loadFailed && ui.view === 'history';
      const vm = {
        loaded: ui.loaded,
        loadFailed: ui.loadFailed,
        // A state file that could not be read can be kept aside for a new start.
        canStartAnew: ui.loadFailed && ui.stateProblem !== null && ui.stateProblem.status === 'unreadable' &&
            ui.stateProblem.canStartAnew,
        busy: ui.busy,
        fdaMissing: ui.fda === false,
        fdaOpened: ui.fdaOpened,
        messages: ui.messages,
        noneShown: ui.loaded && !current && folderList.length > 0 && !historyShown,
        historyShown,
        history: historyShown ? historyView() : null,
        folders: folderList.map((f) => ({
          path: f.path,
          name: W.folderDisplayName(f.path),
          selected: !historyShown && current !== null && f.path === current.path,
          backgroundOn: M.backgroundIsOn(f),
          waiting: waitingFor(doc, f.path).length,
          waitingText: `${W.formatCount(waitingFor(doc, f.path).length)} waiting`,
          unseen: reportsOf(doc, f.path).filter((r) => r.unseen).length,
          notFound: ui.unavailable.has(f.path),
        })),
        rules: ruleList.map((r, i) => ({
          name: r.name,
          conditions: W.describeConditions(r),
          actionLabel: W.actionInfo(r.action).label,
          danger: r.action === 'delete',
          first: i === 0,
          last: i === ruleList.length - 1,
          busy: ui.busy.has('move:' + r.name),
        })),
        folder: null,
      };
      if (!current || historyShown) return vm;

      const assigned = new Set(M.assignedNames(current));
      const toRun = M.rulesToRun(doc, current.path);
      const run = ui.runs.get(current.path);
      const refusal = ui.refusals.get(current.path) || null;
      const refused = refusal ? refusal.reason : null;
      const reports = reportsOf(doc, current.path);
      const waiting = waitingRecords(doc, current.path);
      const source = M.newestReport(doc, current.path, ui.history || []);
      const preview = ui.previews.get(current.path);
      const missing = ui.unavailable.get(current.path) || null;
      const platform = ui.info ? ui.info.platform : null;
      // What a run, a preview or a report could not read, beside its results.
      const unreadable = (list) => ({unreadable: Unreadable.describe(current.path, list, platform)});
      // Whether the rules the folder runs differ from those `shown` ran with.
      const changedSince = (shown) => typeof shown.rules === 'string' && shown.rules !== rulesKey(toRun);
      let runHint = 'Write a rule first.';
      if (refused) {
        runHint = 'This folder is not cleaned.';
      } else if (missing) {
        runHint = missing.notFound ? 'This folder was not found.' : 'This folder could not be looked at.';
      } else if (toRun.length) {
        runHint = `${W.plural(toRun.length, 'rule', 'rules')} will run on this folder.`;
      } else if (ruleList.length) {
        runHint = 'Tick at least one rule to run.';
      }
      vm.folder = {
        path: current.path,
        name: W.folderDisplayName(current.path),
        refused: refused ? refused.charAt(0).toUpperCase() + refused.slice(1) : null,
        // {notFound, reason}: runs and background runs skip it until it is back.
        missing,
        refusedAdvice: refusal ? refusal.advice : null,
        backgroundOn: M.backgroundIsOn(current),
        backgroundProblem: M.backgroundProblem(ui.info),
        schedule: Schedule.folderSchedule(doc, current, M.backgroundIsOn(current), preview, Date.now()),
        lastRun: typeof current.lastRun === 'string' && current.lastRun ? W.formatLocalTime(current.lastRun) : null,
        rules: ruleList.map((r) => ({
          name: r.name,
          conditions: W.describeConditions(r),
          actionLabel: W.actionInfo(r.action).label,
          danger: r.action === 'delete',
          assigned: assigned.has(r.name),
        })),
        canRun: toRun.length > 0 && !refused && !missing,
        runHint,
        run: run ? Object.assign(resultsView('run:' + current.path, run.records,
                                             'None of the ticked rules selects an entry in this folder.',
                                             !run.partial),
                                 {when: run.partial && !run.reading ? '' : ranAtText(run.ranAt),
                                  // A run under way, or the first rows of a long run while the
                                  // rest are read.
                                  reading: !run.partial ? null :
                                      run.reading ? `Reading ${W.formatCount(run.reading)} results…` :
                                      'Running the rules…',
                                  outOfDate: changedSince(run) ?
                                      'The rules for this folder have changed since this run, so these results may ' +
                                          'no longer be what they select. Press Run now to see what they do now.' :
                                      null,
                                  ...unreadable(run.unreadable),
                                  unkept: !run.partial && run.records.length > REMEMBERED_RUN_ENTRIES ?
                                      `These ${W.formatCount(run.records.length)} results are shown until Quillmere ` +
                                          `closes: a run of more than ${W.formatCount(REMEMBERED_RUN_ENTRIES)} ` +
                                          'entries is not kept. Run the rules again after a restart to see them.' :
                                      null}) :
                   null,
        unkept: !run && ui.unkept.has(current.path) ? unkeptView(ui.unkept.get(current.path)) : null,
        waiting: waiting.length ?
            Object.assign(resultsView('waiting:' + current.path, waiting, '', true),
                          {when: source && source.timestamp ?
                             `From the background report of ${W.formatLocalTime(source.timestamp)}` : ''}) :
            null,
        preview: preview ?
            Object.assign(resultsView('preview:' + current.path, C.shownPreview(preview.records, ui.showLeftAlone),
                                      'None of the ticked rules selects an entry in this folder.', false),
                          {when: `Nothing was changed. Previewed ${ranAtText(preview.at).slice('Ran '.length)}`,
                           reading: preview.reading ? `Reading ${W.formatCount(preview.reading)} results…` : null,
                           ...unreadable(preview.unreadable),
                           outOfDate: changedSince(preview) ?
                               'The rules for this folder have changed since this preview. Press Preview to see ' +
                                   'what they would do now.' :
                               null}) :
            null,
        reports: reports.map((r) => {
          const open = ui.openReports.has(r.key);
          return {
            key: r.key,
            title: r.timestamp ? W.formatLocalTime(r.timestamp) : 'an unknown time',
            unseen: r.unseen,
            open,
            summary: once('summary report:' + r.key, [r.results, r.unreadable],
                          () => reportSummary(r.results, r.unreadable)),
            results: open ?
                Object.assign(resultsView('report:' + r.key, r.results, 'This background run found nothing.', false),
                              unreadable(r.unreadable)) :
                null,
          };
        }),
      };
      return vm;
    }

    // The records of a confirmable table.
    function recordsOf(key) {
      const folderPath = folderOfKey(key);
      if (folderPath === null) return [];
      if (key.startsWith('run:')) {
        const run = ui.runs.get(folderPath);
        return run ? run.records : [];
      }
      return waitingRecords(getDoc(), folderPath);
    }

    // The order, counts and selectable entries of a confirmable table.
    function modelOf(key) {
      return tableModel(key, recordsOf(key), true);
    }

    // The history entry of the item at `path` still in the Trash, or null.
    function trashedEntry(path) {
      return trashedByPath().get(path) || null;
    }

    // The history entries of the items that the run `key` of the History
    // view moved to the Trash and that are still there.
    function trashedOfRun(key) {
      return ui.trashed.filter((entry) => H.runKey(entry) === key);
    }

    return {
      view: viewModel,
      trashedEntry,
      trashedOfRun,
      reportsOf,
      waitingRecords,
      forgetGone,
      tableModel,
      resultsView,
      recordsOf,
      modelOf,
      changeableSelection,
      selectableShown,
    };
  }

  return {initialUi, createViewModel, deletionPreview, nameOf, folderOfKey, rulesKey, REMEMBERED_RUN_ENTRIES};
});
