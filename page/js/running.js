// Run now and Preview: asking before a run that deletes, the run's or the
// preview's table with its first rows shown while the rest is read, and
// what the scan could not read kept beside the records. The page's state
// comes in from app.js.
(function () {
  'use strict';

  const W = window.quillmereWording;
  const M = window.quillmereModel;
  const V = window.quillmereViewModel;
  const R = window.quillmereRender;

  // A table of at least so many entries shows its first rows while the
  // rest are read.
  const SHOWN_BEFORE_READ_FROM = 5000;

  // `page`: {ui, store, bridge, views, render, whileBusy, onScreen,
  // saveMemory, loadHistory, handlers (answers the page's handlers)}, as
  // app.js keeps them. Answers {run(path), preview(path)}.
  function createRunning({ui, store, bridge, views, render, whileBusy, onScreen, saveMemory, loadHistory, handlers}) {

    // The records' folders that could not be read, as the bridge gives them.
    const unreadableOf = (records) => (Array.isArray(records.unreadable) ? records.unreadable : []);

    // The first rows of a long table go on screen before the rest is read
    // (when the table is sorted by name, the order they come in), in their
    // card alone. `put(first, count)` records them in the page's state.
    function firstRowsShown(key, put) {
      return (first, count) => {
        if (count < SHOWN_BEFORE_READ_FROM || (ui.sortBy.get(key) || 'name') !== 'name') return undefined;
        put(first, count);
        R.renderRun(views.view(), handlers(), key);
        R.revealCard(key);
        return onScreen();
      };
    }

    async function run(path) {
      const key = 'run:' + path;
      if (ui.busy.has(key)) return;
      const ruleList = M.rulesToRun(store.doc, path);
      if (!ruleList.length) return;
      const deleting = M.deletingRules(ruleList);
      if (deleting.length) {
        // What the run would delete now, from a preview that acts on nothing.
        const preview = await whileBusy(key, () => bridge.previewRules(path, ruleList));
        if (!preview) return;
        ui.previews.set(path, {records: preview, unreadable: unreadableOf(preview), at: Date.now(),
                               rules: V.rulesKey(ruleList)});
        render();
        const doomed = V.deletionPreview(preview);
        const names = deleting.map((r) => `“${r.name}”`);
        const rules = names.length === 1 ? names[0] :
            `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
        // Nothing to delete right now: nothing to ask.
        const sure = !preview.some((r) => r.action === 'delete') || await R.confirm({
          title: 'Delete matches permanently?',
          text: `${rules} ${deleting.length === 1 ? 'deletes what it matches' : 'delete what they match'} in ` +
              `“${W.folderDisplayName(path)}” as soon as the run starts. Right now that is ${doomed.text}. ` +
              'Deleted entries do not go to the Trash.',
          items: doomed.items,
          more: doomed.more,
          confirmLabel: 'Run and delete',
          danger: true,
        });
        if (!sure) return;
      }
      if (ui.busy.has(key)) return;
      const before = ui.runs.get(path);
      // Until the run answers, a folder without results shows where they
      // will be: a card that says the rules run (a partial run, which the
      // page's memory leaves out, like one still being read).
      if (!before) ui.runs.set(path, {records: [], partial: true, ranAt: Date.now(), rules: V.rulesKey(ruleList)});
      await whileBusy(key, async () => {
        const firstRows = firstRowsShown(key, (first, count) => {
          ui.runs.set(path, {records: first, unreadable: unreadableOf(first), partial: true, reading: count,
                             ranAt: Date.now(), rules: V.rulesKey(ruleList)});
        });
        let records;
        try {
          records = await bridge.runRulesTable(path, ruleList, firstRows);
        } catch (e) {
          if (before) ui.runs.set(path, before);
          else ui.runs.delete(path);
          throw e;
        }
        ui.runs.set(path, {records, unreadable: unreadableOf(records), ranAt: Date.now(),
                           rules: V.rulesKey(ruleList)});
        ui.unkept.delete(path);
        ui.previews.delete(path);
        ui.selections.set(key, new Set());
        ui.notes.delete(key);
        saveMemory();
        if (records.some((r) => r.status === 'trashed')) loadHistory();
      });
      if (ui.runs.has(path) && !ui.runs.get(path).partial) R.revealCard(key);
    }

    async function preview(path) {
      const ruleList = M.rulesToRun(store.doc, path);
      if (!ruleList.length) return;
      const key = 'preview:' + path;
      await whileBusy(key, async () => {
        const firstRows = firstRowsShown(key, (first, count) => {
          ui.previews.set(path, {records: first, unreadable: unreadableOf(first), partial: true, reading: count,
                                 at: Date.now(), rules: V.rulesKey(ruleList)});
        });
        const records = await bridge.previewRules(path, ruleList, firstRows);
        ui.previews.set(path, {records, unreadable: unreadableOf(records), at: Date.now(),
                               rules: V.rulesKey(ruleList)});
      });
      if (ui.previews.has(path)) R.revealCard(key);
    }

    return {run, preview};
  }

  window.quillmereRunning = Object.freeze({createRunning});
})();
