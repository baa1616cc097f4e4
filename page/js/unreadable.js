// What a scan could not read, in plain words: the watched folder itself
// ("Quillmere cannot read “Locked”: permission denied.") or folders inside
// it, with what to do about it. A failure is never shown as an empty
// result. No DOM here (page/tests/logic.test.js loads it in node).
quillmereModule('quillmereUnreadable', ['quillmereWording'], function (W) {
  'use strict';

  const isObject = quillmereModule.isObject;
  const SYSTEM_TEXT = /^[A-Za-z_]+\((.*)\): (.+)$/s;
  const PERMISSION = ['Permission denied', 'Operation not permitted'];

  // The system's error in a reason ("opendir(/a/b): Permission denied" →
  // "Permission denied"), or the reason itself.
  function errorOf(reason) {
    const text = typeof reason === 'string' ? reason.trim() : '';
    const m = SYSTEM_TEXT.exec(text);
    return m ? m[2] : text;
  }

  function lowerFirst(text) {
    return text ? text.charAt(0).toLowerCase() + text.slice(1) : 'for a reason Quillmere could not tell';
  }

  // What the user can do about `error` on `platform` ("macos", "linux").
  function advice(error, platform) {
    if (PERMISSION.includes(error)) {
      return platform === 'macos' ?
          'If the folder is yours, give Quillmere Full Disk Access in System Settings › Privacy & Security › ' +
              'Full Disk Access, then try again.' :
          'Check that the folder is yours and that you may open it (its permissions), then try again.';
    }
    return 'Check that the disk that holds it is connected and working, then try again.';
  }

  function sameFolder(a, b) {
    const trim = (p) => String(p).replace(/\/+$/, '') || '/';
    return trim(a) === trim(b);
  }

  // The folders a run, a preview or a background report could not read
  // ({path, reason} each), as the page says them, or null when there are
  // none: {top: {text, advice, system} when the watched folder `folder`
  // itself could not be read, inside: {text, advice, details: [{path,
  // name (relative to the folder), reason}]} for folders inside it}.
  function describe(folder, unreadable, platform) {
    const list = Array.isArray(unreadable) ?
        unreadable.filter((u) => isObject(u) && typeof u.path === 'string') : [];
    if (!list.length) return null;
    const name = W.folderDisplayName(folder);
    const topEntry = list.find((u) => sameFolder(u.path, folder));
    const inside = list.filter((u) => u !== topEntry);
    const top = topEntry ? (() => {
      const error = errorOf(topEntry.reason);
      return {text: `Quillmere cannot read “${name}”: ${lowerFirst(error)}. Nothing in it was looked at, ` +
                  'so nothing is listed here.',
              advice: advice(error, platform), system: String(topEntry.reason || '')};
    })() : null;
    const base = String(folder).replace(/\/+$/, '') + '/';
    const errors = new Set(inside.map((u) => errorOf(u.reason)));
    return {
      top,
      inside: inside.length ? {
        text: `Quillmere could not look into ${W.plural(inside.length, 'folder', 'folders')} inside “${name}”` +
            (errors.size === 1 ? ` (${lowerFirst([...errors][0])})` : '') +
            ': what they hold is not in these results.',
        advice: advice(errors.size === 1 ? [...errors][0] : '', platform),
        details: inside.map((u) => ({path: u.path,
                                     name: u.path.startsWith(base) ? u.path.slice(base.length) : u.path,
                                     reason: String(u.reason || '')})),
      } : null,
    };
  }

  // The warning when a folder just added cannot be read (folder_info's
  // readError), or null when it can.
  function addedWarning(folder, readError, platform) {
    if (typeof readError !== 'string' || !readError) return null;
    const error = errorOf(readError);
    return `“${W.folderDisplayName(folder)}” was added, but Quillmere cannot read it: ${lowerFirst(error)}. ` +
        advice(error, platform);
  }

  return {describe, addedWarning, errorOf};
});
