// The page's copy of the state document: loaded with the version of the
// file it came from, and changed only by a checked save (see createStore).
// No DOM here; the back end comes in as the typed bridge (bridge.js), or a
// fake in page/tests/logic.test.js.
quillmereModule('quillmereStore', ['quillmereModel', 'quillmereWording'], function (M, W) {
  'use strict';

  // The state file could not be had: `stateFile` is {status ("unreadable",
  // "locked" or "unwritable"), reason, path, canStartAnew} as the back end
  // answered it.
  class StateFileError extends Error {
    constructor(answer) {
      super(W.stateFileProblem(answer.status, answer.reason, answer.path));
      this.stateFile = {status: answer.status, reason: answer.reason, path: answer.path,
                        canStartAnew: answer.canStartAnew === true};
    }
  }

  function isFailure(answer) {
    return M.isObject(answer) && ['unreadable', 'locked', 'unwritable'].includes(answer.status);
  }

  // Holds the page's copy of the document. Every change loads the document
  // afresh with the version of the file it came from, applies itself to that
  // copy and saves it only if the file is still at that version. When another
  // process has saved since (the background agent's report, say), the back
  // end refuses the save and answers what is on disk now: the change is
  // applied to that and saved again, without troubling the user. So nothing
  // saved by anyone else is ever overwritten, and the page's own change is
  // never lost to it. Loads and changes run one at a time, in the order asked for.
  const MAX_SAVE_ATTEMPTS = 10;

  function createStore(bridge, onChange) {
    let doc = M.emptyDocument();
    // path -> {notFound, reason}: the watched folders that cannot be used
    // now, as the last load found them.
    let unavailable = new Map();
    let queue = Promise.resolve();

    function enqueue(task) {
      const result = queue.then(task);
      queue = result.catch(() => {});
      return result;
    }

    // null or a value that is not an object: no document yet (or an empty
    // value), which the next change replaces. A state file that could not be
    // read is never taken for none: the load fails with its reason.
    function usable(value) {
      return M.isObject(value) ? value : M.emptyDocument();
    }

    async function loadFresh() {
      const answer = await bridge.loadStateVersioned();
      if (isFailure(answer)) throw new StateFileError(answer);
      const list = M.isObject(answer) && Array.isArray(answer.unavailableFolders) ? answer.unavailableFolders : [];
      unavailable = new Map(list.filter((f) => M.isObject(f) && typeof f.path === 'string')
                                .map((f) => [f.path, {notFound: f.notFound === true, reason: String(f.reason || '')}]));
      return {base: usable(answer && answer.state), version: answer ? answer.version : null};
    }

    function publish(next) {
      doc = next;
      if (onChange) onChange(doc);
    }

    return {
      get doc() {
        return doc;
      },
      get unavailable() {
        return unavailable;
      },
      reload() {
        return enqueue(async () => {
          publish((await loadFresh()).base);
          return doc;
        });
      },
      // Runs mutate(copy) on a freshly loaded copy and saves it, again on the
      // newer document whenever another process saved first. Resolves with
      // what mutate returned; rejects (saving nothing) when mutate throws or
      // the save fails, and then shows the document as it stands on disk.
      change(mutate) {
        return enqueue(async () => {
          let {base, version} = await loadFresh();
          for (let attempt = 1; ; attempt++) {
            const next = M.clone(base);
            let outcome;
            let answer;
            try {
              outcome = mutate(next);
              answer = await bridge.saveStateIfUnchanged(next, version);
            } catch (e) {
              publish(base);
              throw e;
            }
            if (M.isObject(answer) && answer.saved === true) {
              publish(next);
              return outcome;
            }
            if (!M.isObject(answer) || answer.changed !== true) {
              publish(base);
              throw isFailure(answer) ? new StateFileError(answer) : new Error(W.stateFileProblem());
            }
            base = usable(answer.state);
            version = answer.version;
            if (attempt === MAX_SAVE_ATTEMPTS) {
              publish(base);
              throw new Error('Your change could not be saved: the saved state kept changing. Try again.');
            }
          }
        });
      },
    };
  }

  return {MAX_SAVE_ATTEMPTS, StateFileError, createStore};
});
