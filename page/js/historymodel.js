// What the History view shows, derived from the history the page read:
// the space each run freed and in all, a page of runs and a page of items
// still in the Trash at a time. No DOM (page/tests/viewmodel.test.js loads
// it through the view model).
quillmereModule('quillmereHistoryModel', ['quillmereWording', 'quillmereHistory'], function (W, H) {
  'use strict';

  // The History view of the page whose state is `ui`; `once(name, deps,
  // compute)` keeps what is worked out until a value it depends on changes.
  function createHistoryView(ui, once) {
    const RUNS_PER_PAGE = 50;
    const ITEMS_PER_PAGE = 100;

    // The page of `list` (newest first) that ui.historyPages[which] asks
    // for, the last one when it asks for more, and how to reach the others.
    function pageOf(list, which, perPage, [one, many]) {
      const last = Math.max(0, Math.ceil(list.length / perPage) - 1);
      const at = Math.min(Math.max(0, ui.historyPages[which] || 0), last);
      const from = at * perPage;
      const to = Math.min(list.length, from + perPage);
      const capital = (word) => word[0].toUpperCase() + word.slice(1);
      const shown = to - from === 1 ? `${capital(one)} ${W.formatCount(to)}` :
          `${capital(many)} ${W.formatCount(from + 1)}–${W.formatCount(to)}`;
      return {
        shown: list.slice(from, to),
        pages: last === 0 ? null : {
          which, at,
          text: `${shown} of ${W.formatCount(list.length)}, newest first`,
          newer: at > 0 ? {page: at - 1} : null,
          older: at < last ? {page: at + 1} : null,
          newerLabel: `Newer ${many}`,
          olderLabel: `Older ${many}`,
        },
      };
    }

    // `inTrash`: how many of the items the run moved to the Trash are still there.
    function runView(run, inTrash) {
      const c = run.counts;
      const parts = [];
      if (c.deleted) parts.push(`${W.formatCount(c.deleted)} deleted`);
      if (c.trashed) parts.push(`${W.formatCount(c.trashed)} moved to the Trash`);
      if (c.restored) parts.push(`${W.formatCount(c.restored)} put back`);
      if (c.failed) parts.push(`${W.formatCount(c.failed)} failed`);
      return {
        key: run.key,
        when: Number.isFinite(run.time) ? [W.formatDate(run.time), W.formatClock(run.time)] : ['An unknown time'],
        folderName: run.folder ? W.folderDisplayName(run.folder) : 'An unknown folder',
        folderPath: run.folder,
        summary: parts.join(' · '),
        freedText: (run.freed || !run.unknown ? `${W.formatSize(run.freed)} freed` : 'Size unknown') +
            (run.freed && run.unknown ? ` (and ${W.plural(run.unknown, 'entry', 'entries')} of unknown size)` : ''),
        inTrash,
        putBackLabel: inTrash ? `Put back all (${W.plural(inTrash, 'item', 'items')} this run moved to the Trash)` : '',
      };
    }

    // The History view: space freed per run and in all, and the items that
    // can still be put back.
    function historyView() {
      const fixed = once('view history', [ui.history, ui.trashed, ui.unrecordedTrash], () => {
        const history = ui.history || [];
        const runs = H.runs(history);
        const total = runs.reduce((sum, r) => sum + r.freed, 0);
        const unknown = runs.reduce((sum, r) => sum + r.unknown, 0);
        const trash = ui.trashed;
        const inTrashByRun = new Map();
        for (const entry of trash) {
          const key = H.runKey(entry);
          inTrashByRun.set(key, (inTrashByRun.get(key) || 0) + 1);
        }
        return {
          totalText: `${W.formatSize(total)} freed in all`,
          unknownText: unknown ? `${W.plural(unknown, 'entry', 'entries')} removed without a recorded size ` +
              `${unknown === 1 ? 'is' : 'are'} not counted.` : null,
          runs,
          inTrashByRun,
          // Items with no record (one that could not be written) follow,
          // found through the Trash's own records; when they were moved is
          // the Trash's local time.
          trash: trash.concat(ui.unrecordedTrash.filter((item) => typeof item.path === 'string')
                                  .map((item) => {
                                    const moved = H.localTime(item.deletedAt);
                                    return Number.isFinite(moved) ? {...item, time: new Date(moved).toISOString()} : item;
                                  })),
        };
      });
      const runs = pageOf(fixed.runs, 'runs', RUNS_PER_PAGE, ['run', 'runs']);
      const trash = pageOf(fixed.trash, 'trash', ITEMS_PER_PAGE, ['item', 'items']);
      return {
        loaded: ui.history !== null,
        totalText: fixed.totalText,
        unknownText: fixed.unknownText,
        runs: runs.shown.map((run) => Object.assign({busy: ui.puttingBackRuns.has(run.key)},
                                                    runView(run, fixed.inTrashByRun.get(run.key) || 0))),
        runPages: runs.pages,
        trash: trash.shown.map((entry) => {
          const name = H.relativeName(entry);
          return {
            entry,
            path: entry.path,
            name,
            nameParts: W.nameParts(name),
            folderName: typeof entry.folder === 'string' ? W.folderDisplayName(entry.folder) : '',
            folderPath: typeof entry.folder === 'string' ? entry.folder : '',
            when: Number.isFinite(H.timeOf(entry)) ? [W.formatDate(H.timeOf(entry)), W.formatClock(H.timeOf(entry))] :
                [],
            sizeText: W.formatSize(H.sizeOf(entry)),
            busy: ui.puttingBack.has(entry.path),
          };
        }),
        trashPages: trash.pages,
      };
    }

    return historyView;
  }

  return {createHistoryView};
});
