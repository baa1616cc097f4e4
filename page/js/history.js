// What the page reads from the history (read_history: every action on disk
// and every background report, oldest first): the runs and the space they
// freed, the background reports of a folder, and what the user confirmed
// since a report (the back end says which items are still in the Trash). No DOM and no back end here
// (page/tests/logic.test.js loads it in node).
quillmereModule('quillmereHistory', [], function () {
  'use strict';

  const isObject = quillmereModule.isObject;

  // An entry's time ("YYYY-MM-DDThh:mm:ssZ") in milliseconds, NaN if none.
  function timeOf(entry) {
    return typeof entry.time === 'string' ? Date.parse(entry.time) : NaN;
  }

  // A report's local "YYYY-MM-DD HH:MM:SS" in milliseconds, NaN if none.
  function localTime(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})$/.exec(String(text));
    return m ? new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]).getTime() : NaN;
  }

  function isAction(entry) {
    return isObject(entry) && typeof entry.outcome === 'string' && typeof entry.path === 'string';
  }

  function sizeOf(entry) {
    return typeof entry.size === 'number' && Number.isFinite(entry.size) && entry.size >= 0 ? entry.size : null;
  }

  // The item a trashed or restored entry names: its path and its place in
  // the Trash.
  function trashKey(entry) {
    const files = isObject(entry.trash) && typeof entry.trash.files === 'string' ? entry.trash.files : '';
    return JSON.stringify([entry.path, files]);
  }

  // An action's path relative to the watched folder it was in
  // ("sub/file-034.log"), or its last component when it lies outside it.
  function relativeName(entry) {
    const path = String(entry.path);
    const folder = typeof entry.folder === 'string' ? entry.folder.replace(/\/+$/, '') : '';
    if (folder && path.startsWith(folder + '/') && path.length > folder.length + 1) return path.slice(folder.length + 1);
    const parts = path.split('/').filter((p) => p !== '');
    return parts.length ? parts[parts.length - 1] : path;
  }

  // The run an action belongs to: its "run", or else its folder and time.
  function runKey(entry) {
    const folder = typeof entry.folder === 'string' ? entry.folder : '';
    return typeof entry.run === 'string' ? 'run:' + entry.run : JSON.stringify([folder, entry.time]);
  }

  // The runs, newest first: the actions one run or confirmation wrote
  // (those sharing "run", or else a folder and a time), each {key, time
  // (ms), folder, counts: {deleted, trashed, restored, failed}, freed
  // (bytes of what was deleted, or moved to the Trash and not put back),
  // unknown (removed entries without a size)}.
  function runs(history) {
    const back = new Set();
    for (const entry of history) {
      if (isAction(entry) && entry.outcome === 'restored') back.add(trashKey(entry));
    }
    const groups = new Map();
    for (const entry of history) {
      if (!isAction(entry)) continue;
      const folder = typeof entry.folder === 'string' ? entry.folder : '';
      const key = runKey(entry);
      let group = groups.get(key);
      if (!group) {
        group = {key, time: timeOf(entry), folder, counts: {deleted: 0, trashed: 0, restored: 0, failed: 0},
                 freed: 0, unknown: 0};
        groups.set(key, group);
      }
      if (entry.outcome in group.counts) group.counts[entry.outcome] += 1;
      const removed = entry.outcome === 'deleted' || (entry.outcome === 'trashed' && !back.has(trashKey(entry)));
      if (!removed) continue;
      const size = sizeOf(entry);
      if (size === null) {
        group.unknown += 1;
      } else {
        group.freed += size;
      }
    }
    return [...groups.values()].reverse();
  }

  // The background reports of `folderPath`, newest first, as the state
  // file holds them.
  function reports(history, folderPath) {
    const found = [];
    for (const entry of history) {
      const report = isObject(entry) ? entry.report : null;
      if (isObject(report) && report.folderPath === folderPath && entry.folder === folderPath) found.push(report);
    }
    return found.reverse();
  }

  // What the user confirmed: path -> [{time (ms), outcome, reason}], oldest
  // first, of the folder `folderPath`.
  function confirmations(history, folderPath) {
    const byPath = new Map();
    for (const entry of history) {
      if (!isAction(entry) || entry.rule !== 'confirmed' || entry.folder !== folderPath) continue;
      if (!byPath.has(entry.path)) byPath.set(entry.path, []);
      byPath.get(entry.path).push({time: timeOf(entry), outcome: entry.outcome,
                                   reason: typeof entry.reason === 'string' ? entry.reason : ''});
    }
    return byPath;
  }

  return {timeOf, localTime, sizeOf, relativeName, runKey, runs, reports, confirmations};
});
