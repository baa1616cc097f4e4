// Wires the page together: the store of the state document, what the page
// shows beyond it (runs, selections, messages, busy controls), the user's
// actions, and when the state is loaded again.
(function () {
  'use strict';

  const A = window.quillmereActions;
  const R = window.quillmereRender;
  const call = (method, ...params) => window.quillmereBridge.call(method, ...params);

  const RELOAD_EVERY_MS = 60 * 1000;

  const ui = {
    loaded: false,
    loadFailed: false,
    fda: null,             // null until checked, then true or false
    fdaOpened: false,
    messages: [],          // {id, kind: 'error' | 'info', text}
    nextMessageId: 1,
    busy: new Set(),       // keys of the controls whose call is running
    runs: new Map(),       // folder path -> {records, ranAt}
    selections: new Map(), // results key -> Set of selected paths
    openReports: new Set(),
  };

  const store = A.createStore(call, () => render());

  // ---- Messages and busy controls -----------------------------------------

  function showMessage(kind, text) {
    ui.messages.push({id: ui.nextMessageId++, kind, text});
    // Keep the list short: old messages scroll out of sight anyway.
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

  async function checkFda() {
    try {
      ui.fda = (await call('check_fda')) === true;
      if (ui.fda) ui.fdaOpened = false;
    } catch (e) {
      showError(e);
    }
    render();
  }

  // ---- The view model -----------------------------------------------------

  function resultsView(key, records, emptyText) {
    const selected = ui.selections.get(key) || new Set();
    // Scan order follows the directory listing; names in order read better.
    const byName = [...records].sort((a, b) => String(a.name).localeCompare(String(b.name), undefined, {numeric: true}));
    const rows = byName.map((r) => {
      const action = A.actionInfo(r.action);
      const selectable = r.status === 'pending' && typeof r.path === 'string';
      return {
        path: String(r.path),
        name: typeof r.name === 'string' ? r.name : String(r.path),
        type: r.type === 'folder' ? 'Folder' : 'File',
        rule: typeof r.rule === 'string' ? r.rule : '',
        action: action.label,
        actionDanger: action.danger,
        status: String(r.status),
        statusLabel: A.statusLabel(r.status),
        selectable,
        selected: selectable && selected.has(r.path),
      };
    });
    return {
      key,
      rows,
      counts: A.countStatuses(records),
      pendingCount: rows.filter((r) => r.selectable).length,
      selectedCount: rows.filter((r) => r.selected).length,
      emptyText,
    };
  }

  function viewModel() {
    const doc = store.doc;
    const current = ui.loaded ? A.currentFolder(doc) : null;
    const ruleList = A.rules(doc);
    const vm = {
      loaded: ui.loaded,
      loadFailed: ui.loadFailed,
      busy: ui.busy,
      fdaMissing: ui.fda === false,
      fdaOpened: ui.fdaOpened,
      messages: ui.messages,
      folders: A.folders(doc).map((f) => ({
        path: f.path,
        name: A.folderDisplayName(f.path),
        selected: current !== null && f.path === current.path,
        backgroundOn: A.backgroundIsOn(f),
        unseen: A.unseenReportCount(doc, f.path),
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
    vm.folder = {
      path: current.path,
      name: A.folderDisplayName(current.path),
      backgroundOn: A.backgroundIsOn(current),
      lastRun: typeof current.lastRun === 'string' && current.lastRun ? A.formatLocalTime(current.lastRun) : null,
      rules: ruleList.map((r) => ({
        name: r.name,
        conditions: A.describeConditions(r),
        actionLabel: A.actionInfo(r.action).label,
        danger: r.action === 'delete',
        assigned: assigned.has(r.name),
      })),
      canRun: toRun.length > 0,
      runHint: toRun.length ?
          `${A.plural(toRun.length, 'rule', 'rules')} will run on this folder.` :
          (ruleList.length ? 'Tick at least one rule to run.' : 'Write a rule first.'),
      run: run ? Object.assign(resultsView('run:' + current.path, run.records,
                                           'None of the ticked rules selects an entry in this folder.'),
                               {when: `Ran at ${run.ranAt.toLocaleTimeString(undefined, {timeStyle: 'short'})}`}) :
                 null,
      reports: A.reportsForFolder(doc, current.path).map((r) => {
        const counts = A.countStatuses(r.results);
        const summary = r.results.length ?
            [A.plural(r.results.length, 'entry', 'entries')]
                .concat(counts.map((c) => `${c.count} ${c.label.toLowerCase()}`))
                .join(' · ') :
            'Nothing matched';
        return {
          key: r.key,
          title: r.timestamp ? A.formatLocalTime(r.timestamp) : 'an unknown time',
          unseen: r.unseen,
          open: ui.openReports.has(r.key),
          summary,
          results: resultsView('report:' + r.key, r.results, 'This background run found nothing.'),
        };
      }),
    };
    return vm;
  }

  function render() {
    R.render(viewModel(), handlers);
  }

  // ---- Results of runs and reports ----------------------------------------

  // The records behind a results key: "run:<path>" or "report:<report key>".
  function recordsFor(key) {
    if (key.startsWith('run:')) {
      const run = ui.runs.get(key.slice(4));
      return run ? run.records : [];
    }
    const reportKey = key.slice(7);
    for (const f of A.folders(store.doc)) {
      const report = A.reportsForFolder(store.doc, f.path).find((r) => r.key === reportKey);
      if (report) return report.results;
    }
    return [];
  }

  function pendingPaths(key) {
    return recordsFor(key).filter((r) => r.status === 'pending' && typeof r.path === 'string').map((r) => r.path);
  }

  async function deleteSelected(key) {
    const busyKey = 'delete:' + key;
    if (ui.busy.has(busyKey)) return;
    const selected = ui.selections.get(key) || new Set();
    const records = recordsFor(key).filter((r) => r.status === 'pending' && selected.has(r.path));
    if (!records.length) return;
    const count = A.plural(records.length, 'entry', 'entries');
    const sure = await R.confirm({
      title: `Delete ${count} permanently?`,
      text: 'They are removed from disk now. They do not go to the Trash and cannot be brought back.',
      items: records.map((r) => (r.type === 'folder' ? `${r.name} (folder and everything in it)` : r.name)),
      confirmLabel: `Delete ${count}`,
      danger: true,
    });
    if (!sure) return;
    await whileBusy(busyKey, async () => {
      const outcomes = await A.deleteEach(call, records.map((r) => r.path));
      ui.selections.set(key, new Set());
      if (key.startsWith('run:')) {
        for (const r of records) r.status = outcomes.get(r.path);
      } else {
        await store.change((doc) => A.recordReportDeletions(doc, key.slice(7), outcomes));
      }
      const failed = [...outcomes.values()].filter((s) => s === 'failed').length;
      if (failed) {
        throw new Error(`${A.plural(failed, 'entry', 'entries')} could not be deleted. ` +
                        'They are marked “Failed” in the list.');
      }
    });
  }

  // ---- Handlers -----------------------------------------------------------

  const handlers = {
    addFolder() {
      whileBusy('add-folder', async () => {
        const chosen = await call('select_folder');
        if (!chosen || typeof chosen.path !== 'string' || chosen.path === '') return;
        const added = await store.change((doc) => A.addFolder(doc, chosen.path));
        if (!added) showMessage('info', `“${A.folderDisplayName(chosen.path)}” is already in the list.`);
      });
    },

    selectFolder(path) {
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
        await store.change((doc) => A.removeFolder(doc, path));
        ui.runs.delete(path);
        ui.selections.delete('run:' + path);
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
        ui.runs.set(path, {records: A.parseRunResults(text), ranAt: new Date()});
        ui.selections.set(key, new Set());
      });
    },

    setSelected(key, path, on) {
      const set = ui.selections.get(key) || new Set();
      if (on) {
        set.add(path);
      } else {
        set.delete(path);
      }
      ui.selections.set(key, set);
      render();
    },

    selectAll(key) {
      ui.selections.set(key, new Set(pendingPaths(key)));
      render();
    },

    selectNone(key) {
      ui.selections.set(key, new Set());
      render();
    },

    deleteSelected,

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

  let editing = null;  // {originalName: string | null, saving: boolean}

  function openRuleEditor(name) {
    const rule = name === null ? null : A.findRule(store.doc, name);
    if (name !== null && !rule) return;
    editing = {originalName: rule ? rule.name : null, saving: false};
    const known = (v, list) => list.includes(v);
    R.ruleEditor.open({
      title: rule ? `Edit rule “${rule.name}”` : 'New rule',
      canRemove: Boolean(rule),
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

  async function saveEditedRule() {
    if (!editing || editing.saving) return;
    const draft = R.ruleEditor.read();
    const check = A.validateRule(draft, store.doc, editing.originalName);
    if (!check.rule) {
      R.ruleEditor.showErrors(check.errors);
      return;
    }
    editing.saving = true;
    R.ruleEditor.setBusy(true);
    try {
      await store.change((doc) => A.saveRule(doc, editing.originalName, draft));
      R.ruleEditor.close();
      editing = null;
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
    } catch (e) {
      R.ruleEditor.showErrors({form: e.message});
    } finally {
      if (editing) editing.saving = false;
      R.ruleEditor.setBusy(false);
    }
  }

  // ---- Start --------------------------------------------------------------

  function start() {
    R.ruleEditor.setup(A.ACTIONS, {save: saveEditedRule, remove: removeEditedRule});
    document.getElementById('add-folder').addEventListener('click', handlers.addFolder);
    document.getElementById('add-rule').addEventListener('click', handlers.addRule);
    render();
    checkFda();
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
