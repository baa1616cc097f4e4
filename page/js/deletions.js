// Confirmed deletions and putting back: the batches of a confirmation with
// its progress and what became of each entry, the question before a
// deletion, Put back of one item and of a whole run, and selection changes
// shown in place. The page's state and its calls come in from app.js.
(function () {
  'use strict';

  const W = window.quillmereWording;
  const Reasons = window.quillmereReasons;
  const M = window.quillmereModel;
  const C = window.quillmereConfirmations;
  const V = window.quillmereViewModel;
  const R = window.quillmereRender;
  const nameOf = V.nameOf;

  // `page`: {ui, store, views, bridge, render, whileBusy, showMessage,
  // showError, loadHistory, saveMemory}, as app.js keeps them.
  function createDeletions({ui, store, views, bridge, render, whileBusy, showMessage, showError, loadHistory,
                            saveMemory}) {

    // What the user confirmed, as it was listed.
    function entryOf(record) {
      const entry = {};
      for (const member of ['path', 'name', 'type', 'rule', 'action', 'identity']) {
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
        const selection = views.changeableSelection(key);
        for (const path of batch.keys()) selection.delete(path);
      }
      ui.outcomes += 1;
    }

    // Deletes `records` of the table `key` in batches, with the progress and
    // a Cancel button above the table, and shows what became of each entry as
    // its batch is answered: in the run's results, the waiting list, every
    // report of the folder, and a note above the table.
    async function confirmEntries(key, records, mode) {
      const folderPath = V.folderOfKey(key);
      if (folderPath === null || !records.length || ui.busy.has('delete:' + key)) return;
      ui.modes.set(key, mode);
      const progress = {done: 0, total: records.length, current: '', stopping: false, mode};
      ui.progress.set(key, progress);
      await whileBusy('delete:' + key, async () => {
        const statuses = new Map();
        let outcomes;
        try {
          outcomes = await C.confirmInBatches(bridge, folderPath, records.map(entryOf), {
            mode,
            // A batch is sent as the one before is answered, so the page draws
            // the progress with that one's outcomes, while this one is under way.
            onBatch(batch, done) {
              progress.current = nameOf(batch[0]);
              if (done) return;
              render();
              // Cancel takes the focus from the button that started the deletion.
              R.requestFocusIfLost('cancel-delete:' + key);
            },
            onOutcomes(answered, done) {
              progress.done = done;
              showOutcomes(key, folderPath, records.slice(done - answered.length, done), answered, statuses);
              render();
            },
            stopped: () => progress.stopping,
          });
        } finally {
          ui.progress.delete(key);
        }
        const untouched = records.length - outcomes.length;
        const stopped = untouched ?
            `You stopped the deletion: ${W.plural(untouched, 'entry was', 'entries were')} not touched. ` : '';
        ui.notes.set(key, {kind: outcomes.some((o) => o.outcome === 'failed') ? 'error' : 'info',
                           text: (stopped + Reasons.describeOutcomes(outcomes, mode)).trim()});
        if (outcomes.some((o) => o.outcome === 'trashed')) loadHistory();
        saveMemory();
        render();
        R.requestFocusIfLost('note-dismiss:' + key);
        const inReports = views.reportsOf(store.doc, folderPath)
            .some((rep) => rep.results.some((r) => statuses.has(r.path)));
        try {
          if (inReports) await store.change((doc) => M.recordOutcomes(doc, folderPath, statuses));
        } finally {
          ui.confirming.delete(folderPath);
          ui.outcomes += 1;
        }
      });
    }

    // The confirmation names how many entries, how many of them are folders,
    // and the first few; the rest are counted. The user chooses between the
    // Trash, which it starts on, and deleting for good.
    async function deleteSelected(key) {
      if (ui.busy.has('delete:' + key)) return;
      const selection = ui.selections.get(key) || new Set();
      // Select all's selection is the set of every selectable path itself,
      // which spares 100,000 lookups; any other is looked up entry by entry.
      const model = views.modelOf(key);
      const all = selection.size === model.selectable.length && selection === model.selectablePaths();
      const records = all ? model.selectable :
          model.selectable.filter((r) => selection.has(r.path));
      if (!records.length) return;
      const count = W.plural(records.length, 'entry', 'entries');
      const folders = records.filter((r) => r.type === 'folder').length;
      const what = folders ? `${W.plural(records.length - folders, 'file', 'files')} and ` +
                             `${W.plural(folders, 'folder', 'folders')} with everything in them. ` : '';
      const shown = records.slice(0, 6);
      const mode = await R.confirm({
        items: shown.map((r) => (r.type === 'folder' ? `${nameOf(r)} (folder and everything in it)` : nameOf(r))),
        more: records.length > shown.length ? `and ${W.formatCount(records.length - shown.length)} more` : null,
        choice: 'trash',
        choices: [
          {value: 'trash', label: 'Move to Trash', hint: 'You can put them back from the History.',
           title: `Move ${count} to the Trash?`,
           text: what + 'They go to the Trash now, and you can put them back while they are there.',
           confirmLabel: `Move ${count} to Trash`, danger: false},
          {value: 'delete', label: 'Delete permanently', hint: 'They cannot be brought back.',
           title: `Delete ${count} permanently?`,
           text: what + 'They are removed from disk now. They do not go to the Trash and cannot be brought back.',
           confirmLabel: `Delete ${count}`, danger: true},
        ],
      });
      if (!mode) return;
      await confirmEntries(key, records, mode);
    }

    // Puts back the item that the history entry `entry` names, and shows what
    // became of it: in the tables that list it, or why nothing was moved.
    async function putBack(entry) {
      const path = entry.path;
      if (ui.puttingBack.has(path)) return;
      // Where the keyboard goes once its Put back button is gone.
      const next = R.focusAfter(document.activeElement);
      ui.puttingBack.add(path);
      render();
      const name = W.folderDisplayName(path);
      try {
        const answer = await bridge.putBack(entry);
        const outcome = answer && typeof answer === 'object' ? answer.outcome : null;
        const reason = Reasons.explain(answer && typeof answer.reason === 'string' ? answer.reason : '');
        const cause = 'put-back:' + path;
        if (outcome === 'restored') {
          markRestored(path);
          showMessage('info', `“${name}” is back in its place (${path}).`, {cause});
        } else {
          showMessage('error', `“${name}” ${outcome === 'occupied' ? 'stays in the Trash' : 'could not be put back'}. ` +
                      `${reason.text}.`, {cause, system: reason.system});
        }
      } catch (e) {
        showError(e, 'put-back:' + path);
      } finally {
        ui.puttingBack.delete(path);
        await loadHistory();
        R.requestFocusIfLost(next);
      }
    }

    // Items put back a call at most, so that a large run answers in parts.
    const PUT_BACK_BATCH = 1000;

    // Puts back every item that the run `key` of the History view moved to
    // the Trash and the history shows still there, and says what became of
    // them. Each item is put back as Put back does it: never over anything
    // that now stands at its place.
    async function putBackRun(key) {
      if (ui.puttingBackRuns.has(key)) return;
      const entries = views.trashedOfRun(key);
      if (!entries.length) return;
      ui.puttingBackRuns.add(key);
      render();
      let restored = 0;
      const kept = [];
      try {
        for (let done = 0; done < entries.length; done += PUT_BACK_BATCH) {
          const batch = entries.slice(done, done + PUT_BACK_BATCH);
          const answers = await bridge.putBackAll(batch);
          batch.forEach((entry, i) => {
            const answer = Array.isArray(answers) ? answers[i] : null;
            if (answer && answer.outcome === 'restored' && answer.path === entry.path) {
              restored += 1;
              markRestored(entry.path);
            } else {
              kept.push({reason: answer && typeof answer.reason === 'string' ? answer.reason : ''});
            }
          });
        }
      } catch (e) {
        showError(e, 'put-back-run:' + key);
      } finally {
        ui.puttingBackRuns.delete(key);
      }
      const back = restored === 1 ? '1 item is back in its place.' :
          restored ? `${W.formatCount(restored)} items are back in their place.` : '';
      const cause = 'put-back-run:' + key;
      if (kept.length) {
        const stayed = `${W.plural(kept.length, 'item stays', 'items stay')} in the Trash. ` +
            Reasons.describeCauses(kept).text;
        const system = [...new Set(kept.map((k) => Reasons.explain(k.reason).system).filter(Boolean))];
        showMessage('error', back ? `${back} ${stayed}` : stayed,
                    {cause, system: system.slice(0, 5).join('\n') + (system.length > 5 ? '\n…' : '')});
      } else if (restored) {
        showMessage('info', back, {cause});
      }
      await loadHistory();
    }

    // Shows an entry put back as such in the run's results and the entries
    // confirmed in this session.
    function markRestored(path) {
      const tables = [...ui.runs.values()].map((run) => run.records)
          .concat([...ui.resolved.values()].map((resolved) => [...resolved.values()]));
      for (const records of tables) {
        for (const r of records) {
          if (r.path === path && r.status === 'trashed') r.status = 'restored';
        }
      }
      ui.outcomes += 1;
    }

    // Shows a change of selection in the rows and counts on screen, without
    // making the table again.
    function selectionChanged(key) {
      R.updateSelection(views.resultsView(key, views.recordsOf(key), '', true));
    }

    return {confirmEntries, deleteSelected, putBack, putBackRun, selectionChanged};
  }

  window.quillmereDeletions = Object.freeze({createDeletions});
})();
