// The page's logic: changes to the state document, rule validation, which
// rules a run uses, and the words the page shows for stored values. No DOM
// here, and the back end comes in as a `call` function, so everything can be
// exercised with fakes (page/tests/actions.test.js).
(function (root, factory) {
  'use strict';
  const api = factory();
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
  } else {
    root.quillmereActions = api;
  }
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const TIME_UNITS = ['minutes', 'hours', 'days', 'weeks', 'months'];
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
    {value: 'failed', label: 'Failed'},
    {value: 'gone', label: 'Gone'},
    {value: 'changed', label: 'Changed'},
    {value: 'listed', label: 'Listed'},
    {value: 'keep', label: 'Kept'},
  ];

  // What a confirmed deletion can come to, as the back end answers it.
  const OUTCOMES = ['deleted', 'gone', 'changed', 'failed'];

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
  // their given order. A collated sort of 100,000 names compares each about
  // seventeen times. Sorted first as plain text in small letters, which is
  // quick, the names come to the collated sort nearly in order, and it
  // compares most of them once or a few times.
  function sortOrder(names) {
    const text = names.map(String);
    const keyed = text.map((n, i) => n.toLowerCase() + '\u0000' + i);
    keyed.sort();
    const order = keyed.map((k) => Number(k.slice(k.lastIndexOf('\u0000') + 1)));
    return order.sort((i, j) => collator.compare(text[i], text[j]) || i - j);
  }

  // Whole numbers as the user's locale writes them: "20,000".
  const numberFormat = new Intl.NumberFormat(collationLocales(), {maximumFractionDigits: 0});
  function formatCount(n) {
    return numberFormat.format(n);
  }

  class ValidationError extends Error {
    // `fields` maps a field name to the text shown next to that field.
    constructor(fields) {
      super(Object.values(fields).join(' '));
      this.name = 'ValidationError';
      this.fields = fields;
    }
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function clone(value) {
    return JSON.parse(JSON.stringify(value));
  }

  function emptyDocument() {
    return {folders: [], rules: [], latestResults: []};
  }

  // ---- Reading the document ----------------------------------------------

  // The folder entries the page can show: objects with a non-empty path.
  function folders(doc) {
    if (!isObject(doc) || !Array.isArray(doc.folders)) return [];
    return doc.folders.filter((f) => isObject(f) && typeof f.path === 'string' && f.path !== '');
  }

  function rules(doc) {
    if (!isObject(doc) || !Array.isArray(doc.rules)) return [];
    return doc.rules.filter((r) => isObject(r) && typeof r.name === 'string');
  }

  function findFolder(doc, path) {
    return folders(doc).find((f) => f.path === path) || null;
  }

  function findRule(doc, name) {
    return rules(doc).find((r) => r.name === name) || null;
  }

  // The folder the page shows: currentFolderPath when it names a listed
  // folder, else the first folder, else null.
  function currentFolder(doc) {
    const list = folders(doc);
    if (isObject(doc) && typeof doc.currentFolderPath === 'string') {
      const match = list.find((f) => f.path === doc.currentFolderPath);
      if (match) return match;
    }
    return list.length ? list[0] : null;
  }

  function assignedNames(folder) {
    if (!isObject(folder) || !Array.isArray(folder.rules)) return [];
    return folder.rules.filter((n) => typeof n === 'string');
  }

  // The rules a run of `folderPath` uses: its assigned rules in the order of
  // the global list.
  function rulesToRun(doc, folderPath) {
    const folder = findFolder(doc, folderPath);
    if (!folder) return [];
    const assigned = new Set(assignedNames(folder));
    return rules(doc).filter((r) => assigned.has(r.name));
  }

  function deletingRules(ruleList) {
    return ruleList.filter((r) => r.action === 'delete');
  }

  function backgroundIsOn(folder) {
    // The background loop counts any value but false, null, 0, "" and empty
    // arrays or objects as on; the page shows exactly what it will do.
    const v = isObject(folder) ? folder.backgroundActive : undefined;
    if (v === undefined || v === null || v === false || v === 0 || v === '') return false;
    if (Array.isArray(v)) return v.length > 0;
    if (isObject(v)) return Object.keys(v).length > 0;
    return true;
  }

  // The last component of a path, or the path itself for the root.
  function folderDisplayName(path) {
    const parts = String(path).split('/').filter((p) => p !== '');
    return parts.length ? parts[parts.length - 1] : String(path);
  }

  // ---- Folders that are too broad to clean -------------------------------

  // A path as text without ".", "..", repeated or trailing "/".
  function normalPath(path) {
    const parts = [];
    for (const part of String(path).split('/')) {
      if (part === '' || part === '.') continue;
      if (part === '..') {
        parts.pop();
      } else {
        parts.push(part);
      }
    }
    return '/' + parts.join('/');
  }

  // Whether `inner` lies strictly inside `outer` (both normal paths).
  function isInside(inner, outer) {
    return inner !== outer && (outer === '/' || inner.startsWith(outer + '/'));
  }

  // Folders of the system: `exact` ones hold the system or every user's
  // files; everything inside a `tree` belongs to the system.
  const SYSTEM_FOLDERS = {
    macos: {
      exact: ['/Applications', '/Library', '/Network', '/System', '/Users', '/Volumes', '/cores', '/opt',
              '/private', '/private/var', '/var'],
      tree: ['/System', '/bin', '/dev', '/etc', '/private/etc', '/sbin', '/usr'],
    },
    linux: {
      exact: ['/home', '/media', '/mnt', '/opt', '/root', '/run', '/snap', '/srv', '/var'],
      tree: ['/bin', '/boot', '/dev', '/etc', '/lib', '/lib32', '/lib64', '/libx32', '/proc', '/sbin', '/sys',
             '/usr'],
    },
  };

  // Why the folder at `path` (and `realPath`, where its links lead) may not
  // be watched, or null when it may. `info` is app_info's answer: home,
  // platform, stateFolder, agentFile (absent members are not checked).
  function folderRefusal(path, realPath, info) {
    const candidates = [path, realPath].filter((p) => typeof p === 'string' && p !== '').map(normalPath);
    const own = isObject(info) ? info : {};
    const place = (p) => (typeof p === 'string' && p !== '' ? normalPath(p) : null);
    const home = place(own.home);
    const state = place(own.stateFolder);
    const agent = place(own.agentFile);
    const system = SYSTEM_FOLDERS[own.platform] || {exact: [], tree: []};
    for (const p of candidates) {
      if (p === '/') return 'it holds the whole system and everyone’s files';
      if (home && p === home) return 'it is your home folder, which holds all your files';
      if (home && isInside(home, p)) return 'it holds your home folder';
      if (system.exact.includes(p) || system.tree.some((t) => p === t || isInside(p, t))) {
        return 'it belongs to the system';
      }
      if (home && p === home + '/Library') {
        return 'it holds the settings and data of your apps, Quillmere’s own among them';
      }
      if (state && (p === state || isInside(p, state))) return 'Quillmere keeps its own settings there';
      if (state && isInside(state, p)) return 'it holds Quillmere’s own settings';
      if (agent && isInside(agent, p)) return 'it holds Quillmere’s background agent';
    }
    return null;
  }

  // Whether a listed entry is, holds or lies inside Quillmere's own settings
  // folder or its background agent, which the page never offers to delete.
  function isOwnPath(path, info) {
    return ownPathTest(info)(path);
  }

  // isOwnPath for one `info` and many paths: the function of a path.
  function ownPathTest(info) {
    const own = (isObject(info) ? [info.stateFolder, info.agentFile] : [])
        .filter((o) => typeof o === 'string' && o !== '').map(normalPath);
    return (path) => {
      if (!own.length || typeof path !== 'string') return false;
      // Most paths are normal already, and normalPath is slow on 100,000.
      const p = path.startsWith('/') && !/\/\/|\/\.\.?(\/|$)|.\/$/.test(path) ? path : normalPath(path);
      for (const o of own) {
        const inner = p.length < o.length ? o : p;
        const outer = p.length < o.length ? p : o;
        const boundary = inner.length === outer.length || outer === '/' || inner[outer.length] === '/';
        if (boundary && inner.startsWith(outer)) return true;
      }
      return false;
    };
  }

  // The watched folders that lie inside the folder at `path` (or `realPath`).
  function watchedInside(doc, path, realPath) {
    const outer = [path, realPath].filter((p) => typeof p === 'string' && p !== '').map(normalPath);
    return folders(doc).filter((f) => outer.some((o) => isInside(normalPath(f.path), o)));
  }

  // Background reports are identified by folder and time: the background
  // loop adds at most one per folder and run.
  function reportKey(report) {
    return JSON.stringify([report.folderPath, report.timestamp]);
  }

  // The reports of one folder, newest first. Reports are appended in time
  // order; their "YYYY-MM-DD HH:MM:SS" stamps sort as text, later ones first.
  function reportsForFolder(doc, folderPath) {
    if (!isObject(doc) || !Array.isArray(doc.latestResults)) return [];
    return doc.latestResults
        .filter((r) => isObject(r) && r.folderPath === folderPath)
        .map((r) => {
          const results = Array.isArray(r.results) ? r.results.filter(isObject) : [];
          // A report of kept entries only has nothing to show the user.
          const worthSeeing = results.some((x) => x.status !== 'keep');
          return {
            key: reportKey(r),
            timestamp: typeof r.timestamp === 'string' ? r.timestamp : '',
            unseen: r.shown !== true && worthSeeing,
            results,
          };
        })
        .reverse()
        .sort((a, b) => (a.timestamp < b.timestamp ? 1 : a.timestamp > b.timestamp ? -1 : 0));
  }

  // Reports not yet opened that hold something besides kept entries.
  function unseenReportCount(doc, folderPath) {
    return reportsForFolder(doc, folderPath).filter((r) => r.unseen).length;
  }

  function needsUser(record) {
    return (record.status === 'pending' || record.status === 'failed') && typeof record.path === 'string';
  }

  // The entries of a folder that wait for the user: the pending entries of
  // its background reports and those whose confirmed deletion failed, each
  // path once. Every background run looks at the whole folder, so the newest
  // report names everything that still waits; older reports repeat it or
  // name what has gone since. When the folder has run in the background
  // since that report (a later lastRun), that run found nothing at all, and
  // nothing waits.
  function waitingEntries(doc, folderPath) {
    const [newest] = reportsForFolder(doc, folderPath);
    if (!newest) return [];
    const folder = findFolder(doc, folderPath);
    if (folder && typeof folder.lastRun === 'string' && newest.timestamp &&
        folder.lastRun > newest.timestamp) {
      return [];
    }
    const seen = new Set();
    const waiting = [];
    for (const record of newest.results) {
      if (!needsUser(record) || seen.has(record.path)) continue;
      seen.add(record.path);
      waiting.push(record);
    }
    return waiting;
  }

  // Sets the status of every entry of the folder's reports that still
  // waited and has an outcome in `outcomes` (a Map path -> status), so a
  // confirmation answers it in every report. Returns how many changed.
  function recordOutcomes(doc, folderPath, outcomes) {
    let changed = 0;
    for (const report of ensureArray(doc, 'latestResults')) {
      if (!isObject(report) || report.folderPath !== folderPath || !Array.isArray(report.results)) continue;
      for (const record of report.results) {
        if (isObject(record) && needsUser(record) && outcomes.has(record.path) &&
            record.status !== outcomes.get(record.path)) {
          record.status = outcomes.get(record.path);
          changed += 1;
        }
      }
    }
    return changed;
  }

  // ---- Changing the document ---------------------------------------------
  // Each change works in place on a freshly loaded copy (see createStore).

  function ensureArray(doc, member) {
    if (!Array.isArray(doc[member])) doc[member] = [];
    return doc[member];
  }

  // Adds the chosen folder and selects it. A folder already in the list is
  // only selected. Returns true when it was added.
  function addFolder(doc, path) {
    if (typeof path !== 'string' || path === '') throw new Error('The chosen folder has no path.');
    const list = ensureArray(doc, 'folders');
    const exists = list.some((f) => isObject(f) && f.path === path);
    if (!exists) list.push({path: path, rules: [], backgroundActive: false});
    doc.currentFolderPath = path;
    return !exists;
  }

  function removeFolder(doc, path) {
    const list = ensureArray(doc, 'folders');
    doc.folders = list.filter((f) => !(isObject(f) && f.path === path));
    if (doc.currentFolderPath === path) {
      const rest = folders(doc);
      doc.currentFolderPath = rest.length ? rest[0].path : null;
    }
  }

  function selectFolder(doc, path) {
    if (!findFolder(doc, path)) throw new Error(`The folder ${path} is no longer in the list.`);
    doc.currentFolderPath = path;
  }

  function requireFolder(doc, path) {
    const folder = findFolder(doc, path);
    if (!folder) throw new Error(`The folder ${path} is no longer in the list.`);
    return folder;
  }

  function setBackground(doc, path, on) {
    requireFolder(doc, path).backgroundActive = Boolean(on);
  }

  function setAssigned(doc, path, ruleName, on) {
    const folder = requireFolder(doc, path);
    if (!Array.isArray(folder.rules)) folder.rules = [];
    const has = folder.rules.includes(ruleName);
    if (on && !has) {
      folder.rules.push(ruleName);
    } else if (!on && has) {
      folder.rules = folder.rules.filter((n) => n !== ruleName);
    }
  }

  // Why a name pattern would match nothing or only itself where the user
  // meant more, or null. Braces and lists are no part of a pattern, spaces
  // at either end are part of the name, and a "[" left open stands for
  // itself.
  function patternProblem(pattern) {
    const text = String(pattern);
    if (text === '') return null;
    const oneRulePer = (list) => `Write one rule for each pattern: ${list.join(', then ')}.`;
    const braces = /^(.*?)\{([^{}]*,[^{}]*)\}(.*)$/.exec(text);
    if (braces) {
      return 'Braces do not offer choices here: this pattern matches only names with ' +
          `“{${braces[2]}}” in them. ` + oneRulePer(braces[2].split(',').map((c) => braces[1] + c + braces[3]));
    }
    const words = text.trim().split(/[\s,;|]+/).filter(Boolean);
    if (words.length > 1 && words.filter((w) => /[*?[]/.test(w)).length > 1) {
      return 'A rule takes one pattern, and this one matches only names with those spaces or ' +
          `commas in them. ${oneRulePer(words)}`;
    }
    if (/^\s/.test(text)) {
      return 'The pattern begins with a space, so it matches only names that begin with one. ' +
          'Remove the space.';
    }
    if (/\s$/.test(text)) {
      return 'The pattern ends with a space, so it matches only names that end with one. Remove the space.';
    }
    const chars = [...text];
    for (let i = 0; i < chars.length; i++) {
      if (chars[i] !== '[') continue;
      let j = i + 1;
      if (chars[j] === '!') j++;
      if (chars[j] === ']') j++;
      const close = chars.indexOf(']', j);
      if (close < 0) {
        return 'The “[” is never closed, so it matches only names with a “[” in that place. ' +
            'Close it with “]”, or write [[] to match a “[”.';
      }
      i = close;
    }
    return null;
  }

  // Checks the editor's fields against the rules of `doc`. `draft` holds the
  // fields as typed: {name, namePattern, timeValue (text), timeUnit, action}.
  // `originalName` is the edited rule's name, or null for a new rule.
  // Returns {rule, errors}: the rule's members when valid, else errors by field.
  function validateRule(draft, doc, originalName) {
    const errors = {};
    const name = String(draft.name || '').trim();
    if (name === '') {
      errors.name = 'Give the rule a name.';
    } else {
      const clash = rules(doc).find(
          (r) => r.name !== originalName && r.name.toLowerCase() === name.toLowerCase());
      if (clash) errors.name = `There is already a rule named “${clash.name}”.`;
    }

    const pattern = String(draft.namePattern || '');
    if (pattern.includes('/')) {
      errors.namePattern = 'A pattern is matched against one name, so it cannot contain “/”.';
    } else if (patternProblem(pattern)) {
      errors.namePattern = patternProblem(pattern);
    }

    const ageText = String(draft.timeValue === undefined || draft.timeValue === null ?
                               '' : draft.timeValue).trim();
    let timeValue = null;
    if (ageText !== '') {
      if (!/^(\d+(\.\d*)?|\.\d+)$/.test(ageText)) {
        errors.timeValue = 'Enter a number of 0 or more, or leave it empty for any age.';
      } else {
        timeValue = Number(ageText);
        if (!Number.isFinite(timeValue)) errors.timeValue = 'That number is too large.';
      }
    }
    const timeUnit = TIME_UNITS.includes(draft.timeUnit) ? draft.timeUnit : null;
    if (timeValue !== null && !timeUnit) errors.timeUnit = 'Choose a unit.';

    const action = ACTIONS.some((a) => a.value === draft.action) ? draft.action : null;
    if (!action) errors.action = 'Choose what to do with matches.';

    if (Object.keys(errors).length) return {rule: null, errors};
    const rule = {name};
    if (pattern !== '') rule.namePattern = pattern;
    if (timeValue !== null) {
      rule.timeValue = timeValue;
      rule.timeUnit = timeUnit;
    }
    rule.action = action;
    return {rule, errors};
  }

  // Validates `draft` against `doc` and stores the rule: a new one goes last,
  // an edited one keeps its place and the members the page does not know. A
  // rename follows into every folder's assignment. Throws ValidationError.
  function saveRule(doc, originalName, draft) {
    const {rule, errors} = validateRule(draft, doc, originalName);
    if (!rule) throw new ValidationError(errors);
    const list = ensureArray(doc, 'rules');
    const index = originalName === null ?
        -1 :
        list.findIndex((r) => isObject(r) && r.name === originalName);
    if (index < 0) {
      list.push(rule);
      return rule;
    }
    const stored = list[index];
    stored.name = rule.name;
    if ('namePattern' in rule) {
      stored.namePattern = rule.namePattern;
    } else {
      delete stored.namePattern;
    }
    if ('timeValue' in rule) {
      stored.timeValue = rule.timeValue;
      stored.timeUnit = rule.timeUnit;
    } else {
      delete stored.timeValue;
      delete stored.timeUnit;
    }
    stored.action = rule.action;
    if (rule.name !== originalName) renameAssignments(doc, originalName, rule.name);
    return stored;
  }

  function renameAssignments(doc, oldName, newName) {
    for (const folder of folders(doc)) {
      if (!Array.isArray(folder.rules) || !folder.rules.includes(oldName)) continue;
      const renamed = [];
      for (const n of folder.rules) {
        const m = n === oldName ? newName : n;
        if (!renamed.includes(m)) renamed.push(m);
      }
      folder.rules = renamed;
    }
  }

  // Removes the rule and its assignments.
  function removeRule(doc, name) {
    doc.rules = ensureArray(doc, 'rules').filter((r) => !(isObject(r) && r.name === name));
    for (const folder of folders(doc)) {
      if (Array.isArray(folder.rules)) folder.rules = folder.rules.filter((n) => n !== name);
    }
  }

  // Moves the rule one place up (delta -1) or down (+1) among the rules.
  function moveRule(doc, name, delta) {
    const list = ensureArray(doc, 'rules');
    const from = list.findIndex((r) => isObject(r) && r.name === name);
    if (from < 0) throw new Error(`The rule “${name}” no longer exists.`);
    let to = from + delta;
    // Step over entries the page does not show, so one move is one visible place.
    while (to >= 0 && to < list.length && !(isObject(list[to]) && typeof list[to].name === 'string')) {
      to += delta;
    }
    if (to < 0 || to >= list.length) return;
    const [moved] = list.splice(from, 1);
    list.splice(to, 0, moved);
  }

  function markReportSeen(doc, key) {
    for (const report of ensureArray(doc, 'latestResults')) {
      if (isObject(report) && reportKey(report) === key) report.shown = true;
    }
  }

  // ---- Runs and deletions -------------------------------------------------

  // Parses run_rules' answer: a JSON array of result records.
  function parseRunResults(text) {
    const value = JSON.parse(text);
    if (!Array.isArray(value)) throw new Error('The run answered with something other than a list.');
    return value.filter(isObject);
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

  // Puts the back end's answer for confirmed `entries` in their order: one
  // {path, outcome, reason} each. Only an answer that says "deleted" counts
  // as deleted; an entry the answer leaves out, or answers with something
  // unknown, failed.
  function normaliseOutcomes(entries, answer) {
    const byPath = new Map();
    for (const a of Array.isArray(answer) ? answer : []) {
      if (isObject(a) && typeof a.path === 'string' && !byPath.has(a.path)) byPath.set(a.path, a);
    }
    return entries.map((entry) => {
      const a = byPath.get(entry.path);
      if (!a) return {path: entry.path, outcome: 'failed', reason: 'Quillmere gave no answer for this entry.'};
      const outcome = OUTCOMES.includes(a.outcome) ? a.outcome : 'failed';
      const reason = typeof a.reason === 'string' && a.reason !== '' ? a.reason :
          outcome === 'failed' ? 'Quillmere could not delete it.' : '';
      return {path: entry.path, outcome, reason};
    });
  }

  // Deletes the entries of the watched folder `folderPath` that the user
  // confirmed, as they were listed ({path, name, type, rule, action}), and
  // answers one {path, outcome: "deleted" | "gone" | "changed" | "failed",
  // reason} per entry, in their order. Every confirmation goes through here.
  // The back end judges each entry again before it removes anything; a
  // failed call fails every entry with the call's text.
  async function confirmDeletions(call, folderPath, entries) {
    if (!entries.length) return [];
    let answer;
    try {
      answer = await call('confirm_deletions', folderPath, JSON.stringify(entries));
    } catch (e) {
      const reason = e && e.message ? e.message : String(e);
      return entries.map((entry) => ({path: entry.path, outcome: 'failed', reason}));
    }
    return normaliseOutcomes(entries, answer);
  }

  // How confirmed entries are split into calls. The back end answers a call
  // for all of its entries at once, so a batch is the smallest step after
  // which a deletion can stop, and the window may wait for it: each batch
  // is sized to take about `targetMs`. A call costs a fixed part and a part
  // for each entry, both estimated from the calls so far; where the fixed
  // part alone comes near the target, a call is allowed twice that part, so
  // that most of its time goes to deleting.
  const BATCHES = {first: 50, min: 10, max: 2000, targetMs: 250};

  // Fits took = fixed + perEntry * size to the calls so far ([size, ms]);
  // null until two sizes give a cost per entry above nothing.
  function callCost(calls) {
    const k = calls.length;
    let n = 0;
    let t = 0;
    let nn = 0;
    let nt = 0;
    for (const [size, ms] of calls) {
      n += size;
      t += ms;
      nn += size * size;
      nt += size * ms;
    }
    const spread = k * nn - n * n;
    if (spread <= 0) return null;
    const perEntry = (k * nt - n * t) / spread;
    if (!(perEntry > 0)) return null;
    return {fixed: Math.max(0, (t - perEntry * n) / k), perEntry};
  }

  // Confirms `entries` (as confirmDeletions takes them) in batches, one call
  // each. onBatch(batch, done) comes before each call, onOutcomes(outcomes,
  // done) after it with the batch's outcomes in order; `stopped()` is asked
  // before every batch, and true ends the work there. Resolves with the
  // outcomes of the entries it got to, in order. `now` and `sizes` are for
  // tests.
  async function confirmInBatches(call, folderPath, entries,
                                  {onBatch, onOutcomes, stopped, now, sizes} = {}) {
    const clock = now || (() => Date.now());
    const limits = Object.assign({}, BATCHES, sizes);
    const outcomes = [];
    const calls = [];
    let size = limits.first;
    let done = 0;
    while (done < entries.length && !(stopped && stopped())) {
      const batch = entries.slice(done, done + size);
      if (onBatch) onBatch(batch, done);
      const started = clock();
      const answered = await confirmDeletions(call, folderPath, batch);
      calls.push([batch.length, Math.max(0, clock() - started)]);
      done += batch.length;
      for (const o of answered) outcomes.push(o);
      if (onOutcomes) onOutcomes(answered, done);
      const cost = callCost(calls);
      const fitting = cost ?
          Math.max(limits.targetMs - cost.fixed, cost.fixed) / cost.perEntry :
          batch.length * limits.targetMs / Math.max(1, calls[calls.length - 1][1]);
      size = Math.round(Math.max(limits.min, size / 4, Math.min(limits.max, size * 4, fitting)));
    }
    return outcomes;
  }

  // ---- Words --------------------------------------------------------------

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
    if (!parts.length) parts.push('Every entry');
    return parts.join(' · ');
  }

  // One line that says what a rule selects and does.
  function describeRule(rule) {
    return `${describeConditions(rule)} · ${actionInfo(rule.action).label}`;
  }

  // Local times stored as "YYYY-MM-DD HH:MM:SS" shown in the user's format.
  function formatLocalTime(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(String(text));
    if (!m) return String(text);
    const date = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
    if (Number.isNaN(date.getTime())) return String(text);
    return date.toLocaleString(undefined, {dateStyle: 'medium', timeStyle: 'short'});
  }

  function plural(n, one, many) {
    return `${formatCount(n)} ${n === 1 ? one : many}`;
  }

  // What confirmed deletions came to, in a few words.
  function describeOutcomes(outcomes) {
    const count = (o) => outcomes.filter((x) => x.outcome === o).length;
    const deleted = count('deleted');
    const gone = count('gone');
    const changed = count('changed');
    const failed = count('failed');
    const parts = [];
    if (deleted) parts.push(`${plural(deleted, 'entry', 'entries')} deleted.`);
    if (gone) parts.push(`${plural(gone, 'entry was', 'entries were')} already gone.`);
    if (changed) {
      parts.push(`${plural(changed, 'entry has', 'entries have')} changed since ` +
                 `${changed === 1 ? 'it was' : 'they were'} listed and ${changed === 1 ? 'was' : 'were'} left alone.`);
    }
    if (failed) {
      parts.push(`${plural(failed, 'entry', 'entries')} could not be deleted; the reason is beside ` +
                 `${failed === 1 ? 'it' : 'each'}. Fix the cause, then press Retry.`);
    }
    return parts.join(' ');
  }

  // ---- The store ----------------------------------------------------------

  // Holds the page's copy of the document. Every change loads the document
  // afresh with the version of the file it came from, applies itself to that
  // copy and saves it only if the file is still at that version. When another
  // process has saved since (the background agent's report, say), the back
  // end refuses the save and answers what is on disk now: the change is
  // applied to that and saved again, without troubling the user. So nothing
  // saved by anyone else is ever overwritten, and the page's own change is
  // never lost to it. Loads and changes run one at a time, in the order asked for.
  const MAX_SAVE_ATTEMPTS = 10;

  function createStore(call, onChange) {
    let doc = emptyDocument();
    let queue = Promise.resolve();

    function enqueue(task) {
      const result = queue.then(task);
      queue = result.catch(() => {});
      return result;
    }

    // null or a value that is not an object: no document yet, or one the
    // back end could not read, which the next change replaces.
    function usable(value) {
      return isObject(value) ? value : emptyDocument();
    }

    async function loadFresh() {
      const answer = await call('load_state_versioned');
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
            const next = clone(base);
            let outcome;
            let answer;
            try {
              outcome = mutate(next);
              answer = await call('save_state_if_unchanged', JSON.stringify(next), version);
            } catch (e) {
              publish(base);
              throw e;
            }
            if (isObject(answer) && answer.saved === true) {
              publish(next);
              return outcome;
            }
            if (!isObject(answer) || answer.changed !== true) {
              publish(base);
              throw new Error('Your change could not be saved. The state file could not be written.');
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

  return {
    TIME_UNITS,
    ACTIONS,
    STATUSES,
    OUTCOMES,
    compareNames,
    sortOrder,
    formatCount,
    normalPath,
    folderRefusal,
    isOwnPath,
    ownPathTest,
    watchedInside,
    patternProblem,
    ValidationError,
    emptyDocument,
    folders,
    rules,
    findFolder,
    findRule,
    currentFolder,
    assignedNames,
    rulesToRun,
    deletingRules,
    backgroundIsOn,
    folderDisplayName,
    reportKey,
    reportsForFolder,
    unseenReportCount,
    waitingEntries,
    recordOutcomes,
    addFolder,
    removeFolder,
    selectFolder,
    setBackground,
    setAssigned,
    validateRule,
    saveRule,
    removeRule,
    moveRule,
    markReportSeen,
    parseRunResults,
    countStatuses,
    normaliseOutcomes,
    confirmDeletions,
    confirmInBatches,
    actionInfo,
    statusLabel,
    describeConditions,
    describeRule,
    formatLocalTime,
    plural,
    describeOutcomes,
    MAX_SAVE_ATTEMPTS,
    createStore,
  };
});
