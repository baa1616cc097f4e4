// The words the page shows for stored values: actions, statuses, rules,
// times, counts and sizes, and the one collation the page sorts names in.
// No DOM here (page/tests/logic.test.js loads it in node).
quillmereModule('quillmereWording', ['quillmereConditions'], function (C) {
  'use strict';

  const UNIT_WORDS = {
    minutes: ['minute', 'minutes'],
    hours: ['hour', 'hours'],
    days: ['day', 'days'],
    weeks: ['week', 'weeks'],
    months: ['month', 'months'],
  };

  // In the order the rule editor offers them: the harmless ones first.
  const ACTIONS = [
    {
      value: 'list',
      label: 'List only',
      hint: 'Show matches in the results. Nothing is changed.',
      danger: false,
    },
    {
      value: 'confirm_delete',
      label: 'Ask before deleting',
      hint: 'Matches wait in the results until you confirm that they may be deleted.',
      danger: false,
    },
    {
      value: 'trash',
      label: 'Move to Trash',
      hint: 'Matches go to the Trash as soon as the rule runs, in background runs too. ' +
        'You can put them back from the History.',
      danger: false,
    },
    {
      value: 'delete',
      label: 'Delete immediately',
      hint: 'Matches are deleted permanently as soon as the rule runs, in background ' +
        'runs too. Nothing goes to the Trash.',
      danger: true,
    },
    {
      value: 'keep',
      label: 'Keep',
      hint: 'Matches are left alone, and the rules below this one do not touch them.',
      danger: false,
    },
  ];

  // The statuses a run reports, in the order the page counts them.
  const STATUSES = [
    {value: 'pending', label: 'Pending'},
    {value: 'deleted', label: 'Deleted'},
    {value: 'trashed', label: 'Moved to Trash'},
    {value: 'restored', label: 'Put back'},
    {value: 'failed', label: 'Failed'},
    {value: 'gone', label: 'Gone'},
    {value: 'changed', label: 'Changed'},
    {value: 'listed', label: 'Listed'},
    {value: 'keep', label: 'Kept'},
    {value: 'downloading', label: 'Still downloading'},
    {value: 'preview', label: 'Preview'},
  ];

  // One collation for every list the page sorts, with numbers in names
  // compared as numbers ("file9" before "file10"). The locale is named:
  // a web view started under the C locale would otherwise sort all capitals
  // before small letters.
  function collationLocales() {
    const wanted = typeof navigator === 'object' && navigator && Array.isArray(navigator.languages) ?
        navigator.languages : [];
    return wanted.filter((l) => typeof l === 'string' && !/posix/i.test(l) && l.length > 1).concat('en');
  }
  const collator = new Intl.Collator(collationLocales(), {numeric: true});

  function compareNames(a, b) {
    return collator.compare(String(a), String(b));
  }

  // The indices of `names` in the order of compareNames, equal names in
  // their given order. The collation is the costly part, the more so in
  // WebKit, whose sort is less adaptive than V8's. So a name that comes
  // again is collated once, and the distinct names are first sorted as
  // plain text in small letters, with runs of digits padded to one length,
  // which is nearly the collation's order: a merge of the runs the
  // collation finds already in order then compares most names once.
  function sortOrder(names) {
    const text = names.map(String);
    // Names that come nearly in order already, as a run's do, are merged as
    // they are: a few runs in order cost a few collations per name.
    const given = mergeRuns(text.map((_, i) => i), (a, b) => collator.compare(text[a], text[b]) || a - b,
                            Math.max(8, text.length >> 6));
    if (given) return given;
    const first = new Map(); // name -> index in `distinct`
    const distinct = [];
    const more = []; // more[d]: the indices after the first of distinct[d], if any
    for (let i = 0; i < text.length; i++) {
      const d = first.get(text[i]);
      if (d === undefined) {
        first.set(text[i], distinct.length);
        distinct.push(i);
      } else {
        (more[d] || (more[d] = [])).push(i);
      }
    }
    const keys = distinct.map((i) => text[i].toLowerCase().replace(/\d+/g, (run) => run.padStart(12, '0')));
    const nearly = distinct.map((_, d) => d).sort((a, b) => (keys[a] < keys[b] ? -1 : keys[a] > keys[b] ? 1 : a - b));
    // Distinct names the collation holds equal ("a\u0301" and "\u00e1"), as
    // "d e"; every pair that ends next to each other has been compared.
    const equal = new Set();
    const pair = (a, b) => (a < b ? `${a} ${b}` : `${b} ${a}`);
    const sorted = mergeRuns(nearly, (a, b) => {
      const c = collator.compare(text[distinct[a]], text[distinct[b]]);
      if (c === 0) equal.add(pair(a, b));
      return c || a - b;
    });
    const order = [];
    for (let k = 0; k < sorted.length;) {
      let end = k + 1;
      while (end < sorted.length && equal.has(pair(sorted[end - 1], sorted[end]))) end += 1;
      const indices = [];
      for (let m = k; m < end; m++) {
        indices.push(distinct[sorted[m]]);
        for (const i of more[sorted[m]] || []) indices.push(i);
      }
      if (end > k + 1) indices.sort((i, j) => i - j);
      for (const i of indices) order.push(i);
      k = end;
    }
    return order;
  }

  // `order` sorted by compare, stably: the runs already in order are found
  // and merged two by two, so that input nearly in order takes few
  // comparisons. Every two elements that end next to each other have been
  // compared with each other. Null when `order` falls into more than
  // `maxRuns` runs.
  function mergeRuns(order, compare, maxRuns = Infinity) {
    let from = order.slice();
    let to = new Array(from.length);
    let starts = [0];
    for (let k = 1; k < from.length; k++) {
      if (compare(from[k - 1], from[k]) > 0 && starts.push(k) > maxRuns) return null;
    }
    while (starts.length > 1) {
      const next = [];
      for (let r = 0; r < starts.length; r += 2) {
        const low = starts[r];
        const middle = r + 1 < starts.length ? starts[r + 1] : from.length;
        const high = r + 2 < starts.length ? starts[r + 2] : from.length;
        let i = low;
        let j = middle;
        let k = low;
        while (i < middle && j < high) to[k++] = compare(from[i], from[j]) <= 0 ? from[i++] : from[j++];
        while (i < middle) to[k++] = from[i++];
        while (j < high) to[k++] = from[j++];
        next.push(low);
      }
      starts = next;
      [from, to] = [to, from];
    }
    return from;
  }

  // Whole numbers as the user's locale writes them: "20,000".
  const numberFormat = new Intl.NumberFormat(collationLocales(), {maximumFractionDigits: 0});
  function formatCount(n) {
    return numberFormat.format(n);
  }

  // Sizes as the Finder writes them, in powers of 1000: "12 KB", "1.4 GB";
  // "—" for none known.
  const SIZE_UNITS = ['bytes', 'KB', 'MB', 'GB', 'TB', 'PB'];
  const sizeFormat = new Intl.NumberFormat(collationLocales(), {maximumFractionDigits: 1});
  function formatSize(bytes) {
    if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '—';
    if (bytes === 1) return '1 byte';
    let value = bytes;
    let unit = 0;
    while (value >= 1000 && unit < SIZE_UNITS.length - 1) {
      value /= 1000;
      unit += 1;
    }
    return `${unit ? sizeFormat.format(value) : formatCount(value)} ${SIZE_UNITS[unit]}`;
  }

  // How long ago `ms` (a time in milliseconds) was, in the largest whole
  // unit: "40 days", "3 hours"; "—" for an unknown time.
  function formatAgo(ms, now = Date.now()) {
    if (typeof ms !== 'number' || !Number.isFinite(ms)) return '—';
    const minutes = Math.max(0, Math.floor((now - ms) / 60000));
    if (minutes < 60) return plural(minutes, 'minute', 'minutes');
    const hours = Math.floor(minutes / 60);
    if (hours < 48) return plural(hours, 'hour', 'hours');
    return plural(Math.floor(hours / 24), 'day', 'days');
  }

  // Times in the user's format. Formatters made once: toLocaleString makes
  // one for every call, which tables drawn again and again pay for.
  const timeFormat = new Intl.DateTimeFormat(undefined, {dateStyle: 'medium', timeStyle: 'short'});
  const clockFormat = new Intl.DateTimeFormat(undefined, {timeStyle: 'short'});
  const dateFormat = new Intl.DateTimeFormat(undefined, {dateStyle: 'medium'});

  function formatted(format, date) {
    return Number.isNaN(date.getTime()) ? String(date) : format.format(date);
  }

  // A time in milliseconds in the user's format.
  function formatTime(ms) {
    return formatted(timeFormat, new Date(ms));
  }

  // Only the day of a time in milliseconds.
  function formatDate(ms) {
    return formatted(dateFormat, new Date(ms));
  }

  // Only the time of day of a time in milliseconds.
  function formatClock(ms) {
    return formatted(clockFormat, new Date(ms));
  }

  function plural(n, one, many) {
    return `${formatCount(n)} ${n === 1 ? one : many}`;
  }

  // The last component of a path, or the path itself for the root.
  function folderDisplayName(path) {
    const parts = String(path).split('/').filter((p) => p !== '');
    return parts.length ? parts[parts.length - 1] : String(path);
  }

  // Letters of the right-to-left scripts (Hebrew, Arabic, Syriac, Thaana, NKo,
  // Samaritan, Mandaic and their presentation forms).
  const RIGHT_TO_LEFT = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufeff]|\ud802[\udc00-\udfff]|\ud83a[\udc00-\udfff]/;

  // A name relative to its watched folder ("sub/dir/file-034.log") in the
  // three parts a cell cuts one after the other when it is too narrow: the
  // folders it lies in ("sub/dir/"), then the start of its own name, never
  // the last characters of its own name (where its number and type are).
  const NAME_END_KEPT = 8;
  function nameParts(name) {
    const text = String(name);
    // A name that holds right-to-left letters stays one run of text, laid
    // out whole by the bidirectional algorithm: cut into parts, each part
    // would be laid out on its own and the name drawn in the wrong order.
    if (RIGHT_TO_LEFT.test(text)) return {dir: '', head: '', tail: '', whole: text};
    const slash = text.lastIndexOf('/', text.length - 2);
    const dir = slash < 0 ? '' : text.slice(0, slash + 1);
    const own = Array.from(text.slice(dir.length));
    const kept = own.length > NAME_END_KEPT + 4 ? NAME_END_KEPT : own.length;
    return {dir, head: own.slice(0, own.length - kept).join(''), tail: own.slice(own.length - kept).join('')};
  }

  // What an entry's age counts from on `platform` (app_info's): the time
  // it was created on macOS; on Linux, which keeps no such time, its last
  // modification.
  function ageCountedFrom(platform) {
    if (platform === 'macos') return 'Counted from when the entry was created.';
    if (platform === 'linux') {
      return 'Counted from the entry’s last modification (Linux keeps no creation time): a file unpacked ' +
          'from an archive with old dates counts as old at once.';
    }
    return 'Counted from the date of the entry.';
  }

  function actionInfo(action) {
    // No action, or null, lists the entry.
    if (action === undefined || action === null) return ACTIONS[0];
    const known = ACTIONS.find((a) => a.value === action);
    if (known) return known;
    return {value: action, label: `List only (“${String(action)}”)`, hint: '', danger: false};
  }

  function statusLabel(status) {
    const known = STATUSES.find((s) => s.value === status);
    return known ? known.label : String(status);
  }

  // Counts per status, in a fixed order, statuses the page does not know last.
  function countStatuses(results) {
    const counts = new Map();
    for (const r of results) {
      const s = typeof r.status === 'string' ? r.status : 'unknown';
      counts.set(s, (counts.get(s) || 0) + 1);
    }
    const known = STATUSES.filter((s) => counts.has(s.value))
                      .map((s) => ({status: s.value, label: s.label, count: counts.get(s.value)}));
    const other = [...counts.keys()].filter((s) => !STATUSES.some((k) => k.value === s))
                      .map((s) => ({status: s, label: s, count: counts.get(s)}));
    return known.concat(other);
  }

  function formatNumber(n) {
    return String(Math.round(n * 1000) / 1000);
  }

  // "Older than 30 days", or null when the rule has no age condition.
  function describeAge(rule) {
    if (rule.timeValue === undefined || rule.timeValue === null) return null;
    const value = Number(rule.timeValue);
    const unit = rule.timeUnit === undefined ? 'days' : rule.timeUnit;
    const words = UNIT_WORDS[unit] || ['second', 'seconds'];
    return `At least ${formatNumber(value)} ${value === 1 ? words[0] : words[1]} old`;
  }

  // What a rule selects: "Names like *.dmg · At least 30 days old".
  function describeConditions(rule) {
    const parts = [];
    if (typeof rule.namePattern === 'string' && rule.namePattern !== '') {
      parts.push(`Names like ${rule.namePattern}`);
    }
    const age = describeAge(rule);
    if (age) parts.push(age);
    parts.push(...C.describe(rule));
    const problem = C.problem(rule);
    if (problem) parts.push(`Selects nothing: ${problem}`);
    if (!parts.length) parts.push('Every entry');
    return parts.join(' · ');
  }

  // Local times stored as "YYYY-MM-DD HH:MM:SS" shown in the user's format.
  function formatLocalTime(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(String(text));
    if (!m) return String(text);
    const date = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
    if (Number.isNaN(date.getTime())) return String(text);
    return formatted(timeFormat, date);
  }

  // What the window says when the state file could not be had, from the
  // "status", "reason" and "path" of a load's or a save's answer.
  function stateFileProblem(status, reason, path) {
    const where = typeof path === 'string' && path ? ` (${path})` : '';
    const why = typeof reason === 'string' && reason ? `: ${reason}` : '';
    if (status === 'locked') {
      return `The state file is locked by another process${where}. Nothing has been changed; ` +
          'try again in a moment.';
    }
    if (status === 'unreadable') {
      return `The state file could not be read${why}${where}. Nothing has been changed: it stays ` +
          'as it is until you start anew.';
    }
    if (status === 'unwritable') {
      return `Your change could not be saved: the state file could not be written${why}${where}.`;
    }
    return 'Your change could not be saved. The state file could not be written.';
  }

  return {
    ACTIONS,
    STATUSES,
    compareNames,
    sortOrder,
    formatCount,
    plural,
    formatSize,
    formatAgo,
    formatTime,
    formatDate,
    formatClock,
    folderDisplayName,
    nameParts,
    ageCountedFrom,
    actionInfo,
    statusLabel,
    countStatuses,
    describeConditions,
    formatLocalTime,
    stateFileProblem,
  };
});
