// Wires the page together: the store of the state document, the page's own
// state beyond it (runs, selections, messages, busy controls) that the view
// model (viewmodel.js) reads, the user's actions and the calls they make,
// when the page is drawn again and when the state is loaded again.
(function () {
  'use strict';

  const W = window.quillmereWording;
  const M = window.quillmereModel;
  const S = window.quillmereStore;
  const V = window.quillmereViewModel;
  const R = window.quillmereRender;
  const Messages = window.quillmereMessages;
  const U = window.quillmereUnreadable;
  const bridge = window.quillmereBridge;

  const RELOAD_EVERY_MS = 60 * 1000;
  // The page's own memory in its web storage, beside the state file.
  const MEMORY_KEY = 'quillmere.page';

  const ui = V.initialUi();

  const store = S.createStore(bridge, documentChanged);
  const messages = Messages.createMessages(ui.messages, () => render(), {held: R.messageHeld});
  const views = V.createViewModel(ui, () => store.doc, {whenIdle});
  const {confirmEntries, deleteSelected, putBack, putBackRun, selectionChanged} =
      window.quillmereDeletions.createDeletions({ui, store, views, bridge, render, whileBusy, showMessage, showError,
                                                  loadHistory, saveMemory});
  const ruleEditing = window.quillmereRuleEditing.createRuleEditing({ui, store, showMessage, whileBusy});
  const {run, preview} = window.quillmereRunning.createRunning({ui, store, bridge, views, render, whileBusy, onScreen,
                                                                saveMemory, loadHistory, handlers: () => handlers});

  // Resolves once what the page has drawn so far has been on screen for a
  // frame: the window's toolkit draws a frame after the page has painted
  // it, and the page may be busy for a while after.
  async function onScreen() {
    for (let frame = 0; frame < 2; frame++) {
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    }
  }

  // Runs `task` while the page waits for the user.
  function whenIdle(task) {
    if (typeof requestIdleCallback === 'function') {
      requestIdleCallback(task, {timeout: 2000});
    } else {
      setTimeout(task, 200);
    }
  }

  // ---- The page's memory ----------------------------------------------------

  function loadMemory() {
    let memory;
    try {
      memory = JSON.parse(window.localStorage.getItem(MEMORY_KEY) || 'null');
    } catch (e) {
      memory = null;
    }
    if (!memory || typeof memory !== 'object') return;
    if (Array.isArray(memory.known)) ui.known = new Set(memory.known.filter((p) => typeof p === 'string'));
    for (const [path, run] of Object.entries(memory.runs || {})) {
      if (run && Array.isArray(run.records) && Number.isFinite(run.ranAt)) {
        ui.runs.set(path, {records: run.records.filter((r) => r && typeof r === 'object'), ranAt: run.ranAt,
                           rules: typeof run.rules === 'string' ? run.rules : undefined,
                           unreadable: Array.isArray(run.unreadable) ? run.unreadable : []});
      }
    }
    for (const [path, run] of Object.entries(memory.unkept || {})) {
      if (run && Number.isFinite(run.count) && Number.isFinite(run.pending) && Number.isFinite(run.ranAt)) {
        ui.unkept.set(path, {count: run.count, pending: run.pending, ranAt: run.ranAt});
      }
    }
    for (const [path, reason] of Object.entries(memory.reasons || {})) {
      if (typeof reason === 'string') ui.reasons.set(path, reason);
    }
  }

  // Web storage holds a few megabytes: a run of more than
  // V.REMEMBERED_RUN_ENTRIES entries is shown until the page closes, and
  // only how many it found is remembered, to say so after a restart.
  function saveMemory() {
    const kept = (run) => run.records.length <= V.REMEMBERED_RUN_ENTRIES;
    // A run under way, or whose table is still being read, is remembered
    // once it is read.
    const runs = [...ui.runs].filter(([, run]) => !run.partial);
    const unkept = new Map(ui.unkept);
    for (const [path, run] of runs) {
      if (!kept(run)) {
        unkept.set(path, {count: run.records.length, ranAt: run.ranAt,
                          pending: run.records.filter((r) => r.status === 'pending').length});
      }
    }
    const memory = {
      known: ui.known ? [...ui.known] : null,
      runs: Object.fromEntries(runs.filter(([, run]) => kept(run))),
      unkept: Object.fromEntries(unkept),
      reasons: Object.fromEntries(ui.reasons),
    };
    try {
      window.localStorage.setItem(MEMORY_KEY, JSON.stringify(memory));
    } catch (e) {
      // Storage full or unavailable: the page works on without it.
    }
  }

  // ---- Messages and busy controls -----------------------------------------

  // Shows a message; one for each `cause` (see messages.js).
  function showMessage(kind, text, options) {
    messages.show(kind, text, options);
  }

  // Shows a failed call's text as an error of `cause` (the text itself
  // when none is given), which stays until what failed succeeds.
  function showError(error, cause = null) {
    const text = error instanceof Error ? error.message : String(error);
    showMessage('error', text || 'Something went wrong.', {cause});
  }

  // Runs task() with `key` marked busy; a second start while it runs is
  // ignored. Errors go to the message area, as the cause `key`, until a
  // later run of the same task succeeds.
  async function whileBusy(key, task) {
    if (ui.busy.has(key)) return undefined;
    ui.busy.add(key);
    render();
    try {
      const done = await task();
      messages.resolve(key);
      return done;
    } catch (e) {
      noteStateProblem(e);
      showError(e, key);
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
    const now = new Set(M.folders(doc).map((f) => f.path));
    const left = [...(ui.known || [])].filter((path) => !now.has(path) && !ui.removing.has(path));
    if (left.includes(ui.shownPath)) ui.noneShown = true;
    for (const path of ui.runs.keys()) {
      if (!now.has(path)) ui.runs.delete(path);
    }
    for (const path of ui.unkept.keys()) {
      if (!now.has(path)) ui.unkept.delete(path);
    }
    for (const path of ui.previews.keys()) {
      if (!now.has(path)) ui.previews.delete(path);
    }
    views.forgetGone(doc);
    ui.unavailable = store.unavailable;
    ui.known = now;
    saveMemory();
    render();
    for (const path of left) explainLeft(path);
    for (const path of now) {
      if (!ui.refusals.has(path)) askRefusal(path);
    }
  }

  // Whether the back end refuses a watched folder (one written into the
  // state file by hand, say): the folder's view then says why and runs
  // nothing. Until it answers, a run would be refused by the back end itself.
  async function askRefusal(path) {
    ui.refusals.set(path, null);
    try {
      const found = await bridge.folderInfo(path);
      ui.refusals.set(path, found && found.refusal ? found.refusal : null);
    } catch (e) {
      ui.refusals.delete(path);
      return;
    }
    render();
  }

  async function explainLeft(path) {
    const name = W.folderDisplayName(path);
    let found;
    try {
      found = await bridge.folderInfo(path);
    } catch (e) {
      found = null;
    }
    // The back end keeps a folder that cannot be found: the list itself was
    // changed elsewhere (another window, say).
    if (found && typeof found.lookupError === 'string' && found.lookupError) {
      showMessage('warn', `“${name}” is no longer in the list; its folder could not be looked at ` +
                          `(${found.lookupError}).`,
                {cause: 'left:' + path});
    } else if (found && found.exists === true) {
      showMessage('warn', `“${name}” is no longer in the list (${path}).`, {cause: 'left:' + path});
    } else {
      showMessage('warn', `“${name}” is no longer in the list; there is no folder at ${path} now.`,
                {cause: 'left:' + path});
    }
  }

  // The history, for the History view, Put back and the waiting lists. A
  // history that cannot be read leaves what the page has. Asked for while a
  // load is under way, it loads once more after it: that load may have read
  // the history before the change that asked.
  let historyLoad = null;
  let historyAgain = false;
  function loadHistory() {
    if (historyLoad) {
      historyAgain = true;
      return historyLoad;
    }
    historyLoad = (async () => {
      do {
        historyAgain = false;
        try {
          const history = await bridge.readHistory();
          // The items still in the Trash: those the history shows, and those
          // no record shows, for the History view.
          const trashed = await bridge.readTrashed();
          const unrecorded = await bridge.readUnrecordedTrash().catch(() => []);
          ui.history = history;
          ui.trashed = trashed;
          ui.unrecordedTrash = unrecorded;
          messages.resolve('history');
        } catch (e) {
          showError(e, 'history');
        }
      } while (historyAgain);
    })().finally(() => {
      historyLoad = null;
      render();
    });
    return historyLoad;
  }

  // Remembers a state file that could not be had (e.stateFile, from the
  // store); one that cannot be read shows no folders, and nothing is changed
  // until the user starts anew or it can be read again. Whether the problem
  // is new, so that a reload says it once, not at every reload.
  function noteStateProblem(e) {
    const problem = e && e.stateFile ? e.stateFile : null;
    if (!problem) return true;
    const seen = ui.stateProblem;
    ui.stateProblem = problem;
    if (problem.status === 'unreadable') ui.loadFailed = true;
    return !seen || seen.status !== problem.status || seen.reason !== problem.reason;
  }

  // The state first, so that the folders show without waiting for the
  // history, which can be long.
  let reloadQueued = false;
  function reload() {
    if (reloadQueued) return Promise.resolve();
    reloadQueued = true;
    return store.reload()
        .then(() => {
          ui.loaded = true;
          ui.loadFailed = false;
          ui.stateProblem = null;
          messages.resolve('load');
        })
        .catch((e) => {
          if (!ui.loaded) ui.loadFailed = true;
          ui.loaded = true;
          if (noteStateProblem(e)) showError(e, 'load');
        })
        .finally(() => {
          reloadQueued = false;
          render();
          loadHistory();
        });
  }

  // Where the page runs; the Full Disk Access setting exists only on macOS.
  async function loadInfo() {
    try {
      const info = await bridge.appInfo();
      ui.info = info && typeof info === 'object' ? info : null;
      messages.resolve('info');
    } catch (e) {
      showError(e, 'info');
    }
    render();
    checkFda();
  }

  async function checkFda() {
    if (!ui.info || ui.info.platform !== 'macos') return;
    try {
      ui.fda = (await bridge.checkFda()) === true;
      if (ui.fda) ui.fdaOpened = false;
      messages.resolve('fda');
    } catch (e) {
      showError(e, 'fda');
    }
    render();
  }

  // ---- Drawing --------------------------------------------------------------

  function render() {
    R.render(views.view(), handlers);
  }

  // Confirming deletions and putting back: deletions.js.

  // ---- Handlers -----------------------------------------------------------

  function showFolder(path) {
    ui.noneShown = false;
    ui.shownPath = path;
    ui.view = 'folder';
  }

  const handlers = {
    addFolder() {
      whileBusy('add-folder', async () => {
        const chosen = await bridge.selectFolder();
        if (!chosen || typeof chosen.path !== 'string' || chosen.path === '') return;
        const path = chosen.path;
        const name = W.folderDisplayName(path);
        const found = await bridge.folderInfo(path);
        if (found && typeof found.lookupError === 'string' && found.lookupError) {
          showMessage('error', `“${name}” was not added: it could not be looked at (${found.lookupError}).`);
          return;
        }
        if (!found || found.exists !== true) {
          showMessage('error', `“${name}” was not added: there is no folder at ${path}.`);
          return;
        }
        // The back end decides which folders may be watched.
        const refusal = found.refusal;
        ui.refusals.set(path, refusal || null);
        if (refusal) {
          showMessage('error', `“${name}” was not added: ${refusal.reason}. ${refusal.advice}`);
          return;
        }
        if (!M.findFolder(store.doc, path)) {
          const around = M.watchedAround(store.doc, path, found.realPath);
          if (around.length) {
            const sure = await R.confirm({
              title: `“${name}” lies inside ${around.length === 1 ? 'a folder' : 'folders'} you already watch`,
              text: `The rules you tick for ${around.length === 1 ? 'that folder' : 'those folders'} also act ` +
                  `on everything in “${name}”. Neither folder is ever deleted as a whole.`,
              items: around.map((f) => f.path),
              confirmLabel: 'Add anyway',
              danger: true,
            });
            if (!sure) return;
          }
          const inside = M.watchedInside(store.doc, path, found.realPath);
          if (inside.length) {
            const sure = await R.confirm({
              title: `“${name}” holds ${inside.length === 1 ? 'a folder' : 'folders'} you already watch`,
              text: `The rules you tick for “${name}” also act on everything in ` +
                  `${inside.length === 1 ? 'that folder' : 'those folders'}. Neither folder is ever ` +
                  'deleted as a whole.',
              items: inside.map((f) => f.path),
              confirmLabel: 'Add anyway',
              danger: true,
            });
            if (!sure) return;
          }
        }
        const added = await store.change((doc) => M.addFolder(doc, path));
        showFolder(path);
        R.requestFocus('folder-heading');
        if (!added) showMessage('info', `“${name}” is already in the list.`);
        // A folder that cannot be read is said at once, not at its first run.
        const unreadable = U.addedWarning(path, found.readError, ui.info ? ui.info.platform : null);
        if (unreadable) showMessage('warn', unreadable, {cause: 'unreadable:' + path});
      });
    },

    selectFolder(path) {
      showFolder(path);
      whileBusy('select:' + path, () => store.change((doc) => M.selectFolder(doc, path)));
    },

    async removeFolder(path) {
      const sure = await R.confirm({
        title: `Remove “${W.folderDisplayName(path)}” from the list?`,
        text: 'Quillmere stops looking at this folder. Nothing in the folder is deleted.',
        items: [path],
        confirmLabel: 'Remove folder',
        danger: false,
      });
      if (!sure) return;
      await whileBusy('remove:' + path, async () => {
        ui.removing.add(path);
        try {
          await store.change((doc) => M.removeFolder(doc, path));
        } finally {
          ui.removing.delete(path);
        }
        ui.runs.delete(path);
        ui.unkept.delete(path);
        ui.previews.delete(path);
        ui.selections.delete('run:' + path);
        ui.selections.delete('waiting:' + path);
        ui.resolved.delete(path);
        saveMemory();
      });
    },

    async setBackground(path, on) {
      const doc = store.doc;
      const deleting = M.deletingRules(M.rulesToRun(doc, path));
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
      await whileBusy('bg:' + path, () => store.change((d) => M.setBackground(d, path, on)));
    },

    async setAssigned(path, name, on) {
      const folder = M.findFolder(store.doc, path);
      const rule = M.findRule(store.doc, name);
      if (on && folder && rule && rule.action === 'delete' && M.backgroundIsOn(folder)) {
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
      await whileBusy('assign:' + name, () => store.change((d) => M.setAssigned(d, path, name, on)));
    },

    run,

    preview,

    setNotify(on) {
      whileBusy('notify', () => store.change((doc) => window.quillmereSchedule.setNotify(doc, on)));
    },

    // What the background run would do now: the back end runs a preview of
    // exactly the rules the agent runs, from the saved document.
    previewBackground(path) {
      whileBusy('background-preview:' + path, async () => {
        const answer = await bridge.previewBackgroundRun(path);
        if (answer.skipped) {
          showMessage('info', `The background run would skip this folder: ${answer.skipped}.`,
                      {cause: 'background-preview:' + path});
          return;
        }
        ui.previews.set(path, {records: answer.records, at: Date.now(), background: true,
                               rules: V.rulesKey(M.rulesToRun(store.doc, path))});
      });
    },

    forgetUnkept(path) {
      ui.unkept.delete(path);
      saveMemory();
      render();
      R.requestFocusIfLost('run');
    },

    closePreview(path) {
      ui.previews.delete(path);
      render();
      R.requestFocus('preview');
    },

    // Narrows the table `key` to the entries whose name or path holds `text`.
    filter(key, text) {
      ui.filters.set(key, text);
      if (!R.refilter(views.view(), key)) render();
    },

    sortBy(key, by) {
      ui.sortBy.set(key, by);
      render();
    },

    showHistory() {
      ui.view = 'history';
      render();
      R.requestFocus('history-heading');
      loadHistory();
    },

    putBack,

    putBackRun,

    historyPage(which, page) {
      ui.historyPages[which] = page;
      render();
    },

    putBackPath(path) {
      const entry = views.trashedEntry(path);
      if (entry) putBack(entry);
    },

    setSelected(key, path, on) {
      const set = views.changeableSelection(key);
      if (on && views.modelOf(key).selectable.some((r) => r.path === path)) {
        set.add(path);
      } else {
        set.delete(path);
      }
      selectionChanged(key);
    },

    selectAll(key) {
      // While a filter narrows the table, what it shows.
      ui.selections.set(key, views.selectableShown(key));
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
      const record = views.modelOf(key).failed.find((r) => r.path === path);
      if (record) confirmEntries(key, [record], ui.modes.get(key) || 'trash');
    },

    retryFailed(key) {
      confirmEntries(key, views.modelOf(key).failed, ui.modes.get(key) || 'trash');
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
          (r) => r && typeof r === 'object' && M.reportKey(r) === reportKey);
      if (report && report.shown !== true) {
        store.change((doc) => M.markReportSeen(doc, reportKey)).catch(showError);
      }
    },

    dismiss(id) {
      messages.dismiss(id);
    },

    messageAction(id) {
      messages.act(id);
    },

    toggleDetails(id) {
      messages.toggle(id);
    },

    explain(reason) {
      R.showDetails(reason);
    },

    openFda() {
      whileBusy('fda-open', async () => {
        const opened = await bridge.openFdaSettings();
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
        ui.stateProblem = null;  // said again if it is still there
        return reload();
      });
    },

    // Keeps the state file that could not be read beside a new one, says
    // where, and starts with no folders or rules.
    async startAnew() {
      const problem = ui.stateProblem;
      const sure = await R.confirm({
        title: 'Start anew?',
        text: 'Quillmere keeps the state file that could not be read as it is, beside the new one, ' +
            'under a name that says so, and starts with no folders or rules. Your files are not touched.',
        items: problem && problem.path ? [problem.path] : [],
        confirmLabel: 'Start anew',
        danger: false,
      });
      if (!sure) return;
      await whileBusy('start-anew', async () => {
        const answer = await bridge.startAnew();
        if (answer && typeof answer.keptAs === 'string' && answer.keptAs) {
          showMessage('info', `Quillmere starts anew. The state file that could not be read is kept as ${answer.keptAs}.`);
        } else if (answer && ['unreadable', 'locked', 'unwritable'].includes(answer.status)) {
          throw new S.StateFileError(answer);
        }
        ui.stateProblem = null;
        ui.loaded = false;
        await reload();
      });
    },

    addRule() {
      ruleEditing.open(null);
    },

    editRule(name) {
      ruleEditing.open(name);
    },

    moveRule(name, delta) {
      whileBusy('move:' + name, () => store.change((doc) => M.moveRule(doc, name, delta)));
    },
  };

  // ---- Start --------------------------------------------------------------

  // The window's Review (from a background run's notification, or another
  // start with --review): the folder's waiting list, once the state is in.
  window.quillmereReview = (folder) => reload().then(() => {
    if (typeof folder !== 'string' || !M.findFolder(store.doc, folder)) return;
    handlers.selectFolder(folder);
    R.requestFocus('folder-heading');
  });

  function start() {
    loadMemory();
    R.ruleEditor.setup(W.ACTIONS, {save: ruleEditing.save, remove: ruleEditing.remove, patternProblem: M.patternProblem});
    document.getElementById('add-folder').addEventListener('click', handlers.addFolder);
    document.getElementById('add-rule').addEventListener('click', handlers.addRule);
    document.getElementById('show-history').addEventListener('click', handlers.showHistory);
    // Ctrl+F (Cmd+F) finds in the results: their filter box.
    document.addEventListener('keydown', (e) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 'f' && R.focusFilter()) e.preventDefault();
    });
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
