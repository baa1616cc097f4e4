// The state document and what the page does to it: reading folders, rules
// and reports, the changes the user makes, rule validation, which rules a
// run uses, and which folders may not be watched. No DOM and no back end
// here (page/tests/logic.test.js loads it in node).
quillmereModule('quillmereModel', ['quillmereWording', 'quillmereHistory', 'quillmereConditions'],
                function (W, H, C) {
  'use strict';

  const TIME_UNITS = ['minutes', 'hours', 'days', 'weeks', 'months'];

  class ValidationError extends Error {
    // `fields` maps a field name to the text shown next to that field.
    constructor(fields) {
      super(Object.values(fields).join(' '));
      this.name = 'ValidationError';
      this.fields = fields;
    }
  }

  const isObject = quillmereModule.isObject;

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

  // Why background runs cannot happen, from app_info's backgroundAgent (the
  // window's registration of the agent), without a final full stop; null
  // when they can or nothing is known (no window registered one).
  function backgroundProblem(info) {
    const agent = isObject(info) ? info.backgroundAgent : null;
    if (!isObject(agent) || agent.registered !== false) return null;
    const problem = typeof agent.problem === 'string' ? agent.problem.trim().replace(/\.$/, '') : '';
    return problem || 'no reason was given';
  }

  // The last component of a path, or the path itself for the root.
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

  // The function of a path that tells whether a listed entry is, holds or
  // lies inside Quillmere's own settings folder or its background agent
  // (`info` is app_info's answer), which the page never offers to delete.
  // Its noneBelow(folder) tells that no entry strictly inside `folder` can
  // be one, which spares a table of 100,000 entries in one folder the test.
  function ownPathTest(info) {
    const own = (isObject(info) ? [info.stateFolder, info.agentFile] : [])
        .filter((o) => typeof o === 'string' && o !== '').map(normalPath);
    const test = (path) => {
      if (!own.length || typeof path !== 'string') return false;
      // Most paths are normal already, and normalPath is slow on 100,000;
      // one holding "/." (a hidden name, too) takes the long way.
      const p = path.startsWith('/') && !path.includes('//') && !path.includes('/.') && !path.endsWith('/') ?
          path : normalPath(path);
      for (const o of own) {
        const inner = p.length < o.length ? o : p;
        const outer = p.length < o.length ? p : o;
        const boundary = inner.length === outer.length || outer === '/' || inner[outer.length] === '/';
        if (boundary && inner.startsWith(outer)) return true;
      }
      return false;
    };
    test.noneBelow = (folder) => {
      const f = normalPath(folder);
      return own.every((o) => o !== f && !isInside(o, f) && !isInside(f, o));
    };
    return test;
  }

  // The watched folders that lie inside the folder at `path` (or `realPath`).
  function watchedInside(doc, path, realPath) {
    const outer = [path, realPath].filter((p) => typeof p === 'string' && p !== '').map(normalPath);
    return folders(doc).filter((f) => outer.some((o) => isInside(normalPath(f.path), o)));
  }

  // The watched folders that hold the folder at `path` (or `realPath`).
  function watchedAround(doc, path, realPath) {
    const inner = [path, realPath].filter((p) => typeof p === 'string' && p !== '').map(normalPath);
    return folders(doc).filter((f) => inner.some((i) => isInside(i, normalPath(f.path))));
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
          // The folders the background run could not read ({path, reason}).
          const unreadable = Array.isArray(r.unreadable) ? r.unreadable.filter(isObject) : [];
          // A report of kept entries only has nothing to show the user; one
          // that could not read a folder has.
          const worthSeeing = unreadable.length > 0 || results.some((x) => x.status !== 'keep');
          return {
            key: reportKey(r),
            timestamp: typeof r.timestamp === 'string' ? r.timestamp : '',
            unseen: r.shown !== true && worthSeeing,
            results,
            unreadable,
          };
        })
        .reverse()
        .sort((a, b) => (a.timestamp < b.timestamp ? 1 : a.timestamp > b.timestamp ? -1 : 0));
  }

  // Reports not yet opened that hold something besides kept entries.
  function needsUser(record) {
    return (record.status === 'pending' || record.status === 'failed') && typeof record.path === 'string';
  }

  // The newest background report of a folder, {timestamp, results}, from
  // the state file or the history (`history`, read_history's entries),
  // which keeps the reports the state file has dropped; the state file's
  // copy of a report in both, since confirmations are recorded in it. null
  // for none.
  function newestReport(doc, folderPath, history = []) {
    const [kept] = reportsForFolder(doc, folderPath);
    const [recorded] = H.reports(history, folderPath);
    const older = !recorded || typeof recorded.timestamp !== 'string' ||
        Boolean(kept && kept.timestamp >= recorded.timestamp);
    if (older) return kept ? {timestamp: kept.timestamp, results: kept.results} : null;
    return {timestamp: recorded.timestamp,
            results: Array.isArray(recorded.results) ? recorded.results.filter(isObject) : []};
  }

  // The entries of a folder that wait for the user: the pending entries of
  // its background reports and those whose confirmed deletion failed, each
  // path once. Every background run looks at the whole folder, so the newest
  // report names everything that still waits; older reports repeat it or
  // name what has gone since. When the folder has run in the background
  // since that report (a later lastRun), that run found nothing at all, and
  // nothing waits. An entry the history shows confirmed since the report
  // was moved to the Trash or deleted (another window's doing, or a report
  // the state file no longer holds), or failed once more.
  function waitingEntries(doc, folderPath, history = []) {
    const newest = newestReport(doc, folderPath, history);
    if (!newest) return [];
    const folder = findFolder(doc, folderPath);
    if (folder && typeof folder.lastRun === 'string' && newest.timestamp &&
        folder.lastRun > newest.timestamp) {
      return [];
    }
    const since = H.localTime(newest.timestamp);
    const confirmed = H.confirmations(history, folderPath);
    const seen = new Set();
    const waiting = [];
    for (const record of newest.results) {
      if (!needsUser(record) || seen.has(record.path)) continue;
      seen.add(record.path);
      const [last] = (confirmed.get(record.path) || []).filter((c) => c.time >= since).slice(-1);
      if (!last) {
        waiting.push(record);
      } else if (last.outcome === 'failed') {
        waiting.push(Object.assign({}, record, {status: 'failed'}));
      }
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

  // The longest name a new or edited rule may have, in characters: enough
  // to say what it does, short enough for a card and the sidebar.
  const RULE_NAME_LIMIT = 80;

  // Checks the editor's fields against the rules of `doc`. `draft` holds the
  // fields as typed: {name, namePattern, timeValue (text), timeUnit, action}.
  // `originalName` is the edited rule's name, or null for a new rule.
  // Returns {rule, errors}: the rule's members when valid, else errors by field.
  function validateRule(draft, doc, originalName) {
    const errors = {};
    const name = String(draft.name || '').trim();
    if (name === '') {
      errors.name = 'Give the rule a name.';
    } else if ([...name].length > RULE_NAME_LIMIT) {
      errors.name = `Keep the name to ${RULE_NAME_LIMIT} characters or fewer; this one has ${[...name].length}.`;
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
      // A number written with an exponent ("1e3") is a number too.
      if (!/^(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/.test(ageText)) {
        errors.timeValue = 'Enter a number of 0 or more, or leave it empty for any age.';
      } else {
        timeValue = Number(ageText);
        if (!Number.isFinite(timeValue)) errors.timeValue = 'That number is too large.';
      }
    }
    const timeUnit = TIME_UNITS.includes(draft.timeUnit) ? draft.timeUnit : null;
    if (timeValue !== null && !timeUnit) errors.timeUnit = 'Choose a unit.';

    const conditions = C.validate(draft);
    Object.assign(errors, conditions.errors);

    const action = W.ACTIONS.some((a) => a.value === draft.action) ? draft.action : null;
    if (!action) errors.action = 'Choose what to do with matches.';

    if (Object.keys(errors).length) return {rule: null, errors};
    const rule = {name};
    if (pattern !== '') rule.namePattern = pattern;
    if (timeValue !== null) {
      rule.timeValue = timeValue;
      rule.timeUnit = timeUnit;
    }
    Object.assign(rule, conditions.members);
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
    C.apply(stored, rule);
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

  // What removeRule(doc, name) takes away, for putting it back
  // (restoreRule): the rule, its place, and its place in each folder's list.
  function ruleRemoval(doc, name) {
    const list = ensureArray(doc, 'rules');
    const at = list.findIndex((r) => isObject(r) && r.name === name);
    if (at < 0) return null;
    return {rule: JSON.parse(JSON.stringify(list[at])), at,
            folders: folders(doc).filter((f) => Array.isArray(f.rules) && f.rules.includes(name))
                .map((f) => ({path: f.path, at: f.rules.indexOf(name)}))};
  }

  // Puts a removed rule back where it was (ruleRemoval's `removal`), and on
  // the folders that used it that are still there. Throws when a rule of
  // that name has been written since.
  function restoreRule(doc, removal) {
    const list = ensureArray(doc, 'rules');
    const name = removal.rule.name;
    // Names are told apart as validateRule tells them: small and capital letters alike.
    if (rules(doc).some((r) => r.name.toLowerCase() === name.toLowerCase())) throw new Error(`A rule named “${name}” has been written since, so it was not put back.`);
    list.splice(Math.min(removal.at, list.length), 0, removal.rule);
    for (const {path, at} of removal.folders) {
      const folder = findFolder(doc, path);
      if (!folder) continue;
      if (!Array.isArray(folder.rules)) folder.rules = [];
      if (!folder.rules.includes(name)) folder.rules.splice(Math.min(at, folder.rules.length), 0, name);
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

  return {
    TIME_UNITS,
    ValidationError,
    isObject,
    clone,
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
    backgroundProblem,
    normalPath,
    ownPathTest,
    watchedInside,
    watchedAround,
    reportKey,
    reportsForFolder,
    newestReport,
    waitingEntries,
    recordOutcomes,
    addFolder,
    removeFolder,
    selectFolder,
    setBackground,
    setAssigned,
    patternProblem,
    validateRule,
    saveRule,
    removeRule,
    ruleRemoval,
    restoreRule,
    moveRule,
    markReportSeen,
  };
});
