// The filter over a results table: which entries' names (paths relative to
// the watched folder) hold the text typed, small and capital letters alike
// and accents left aside. Each name is folded once for its list; a longer
// text narrows what the last one found. No DOM (page/tests/logic.test.js
// loads it in node).
quillmereModule('quillmereFilter', [], function () {
  'use strict';

  const MARKS = /\p{M}/gu;

  // `text` as the filter compares it: decomposed, without its accents, in
  // small letters.
  function fold(text) {
    const s = String(text);
    // Most names are plain ASCII, which has no accents to leave aside.
    // eslint-disable-next-line no-control-regex -- a range from NUL: ASCII
    if (/^[\x00-\x7f]*$/.test(s)) return s.toLowerCase();
    return s.normalize('NFD').replace(MARKS, '').toLowerCase().normalize('NFC');
  }

  // A filter over one list at a time: narrow(list, text, nameOf) answers
  // the places in `list` of the entries whose nameOf holds `text`, in
  // order, or null when `text` is blank (no filter). narrow.prepare(list,
  // nameOf) folds the names ahead of the first keystroke.
  function createFilter() {
    let list = null;
    let folded = null;
    let lastText = '';
    let last = null;
    const prepare = (records, nameOf) => {
      if (records !== list) {
        list = records;
        folded = null;
        last = null;
      }
      if (!folded) folded = records.map((r) => fold(nameOf(r)));
    };
    const narrow = (records, text, nameOf) => {
      const wanted = fold(String(text || '').trim());
      if (!wanted) {
        if (records !== list) prepare(records, nameOf);
        return null;
      }
      prepare(records, nameOf);
      const found = [];
      if (last && wanted.startsWith(lastText)) {
        for (const i of last) {
          if (folded[i].includes(wanted)) found.push(i);
        }
      } else {
        for (let i = 0; i < folded.length; i++) {
          if (folded[i].includes(wanted)) found.push(i);
        }
      }
      lastText = wanted;
      last = found;
      return found;
    };
    narrow.prepare = prepare;
    return narrow;
  }

  return {fold, createFilter};
});
