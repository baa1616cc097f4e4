// The page's only way to the back end, and the one place that knows the
// operations' names and which arguments and answers are JSON text. A call
// posts {"id", "method", "params"} as JSON text to the host's message
// handler, with every character outside ASCII as a \uXXXX escape (the
// window's toolkit garbles non-ASCII message text). The host answers with
// quillmereBridge.receive(head, text): head {"id", "ok", "took": the
// milliseconds it spent on the call, "json"}, and the value as text, itself
// when it is a string, else its JSON text ("json": true); a long text comes
// in parts, all but the last through quillmereBridge.receivePart(part, id)
// first. A call posted with "holdRest": true gets the first part of a long
// answer alone, and the rest once the page posts {"rest": id}: the page can
// show what the first part holds before the rest arrives, since the web
// view draws nothing while scripts wait for it.
//
// typedBridge(call, callTimed, callWithFirstPart) makes the page's
// functions from any `call(method, ...params)` resolving with the answer
// (and optionally a `callTimed` resolving with {value, took}, and a
// `callWithFirstPart(method, onFirstPart, ...params)` that also gives
// onFirstPart the start of the answer's text ahead of the rest): the
// window's below, or a fake back end in node tests.
quillmereModule('quillmereBridge', [], function () {
  'use strict';

  const isObject = quillmereModule.isObject;

  // The operations, each with its arguments and answer as the page uses
  // them. A failed call rejects with an Error carrying the call's text.
  function typedBridge(call, callTimed = async (...args) => ({value: await call(...args), took: null}),
                       callWithFirstPart = (method, onFirstPart, ...params) => call(method, ...params)) {
    // The records of the table `method` answers for `path` and `rules`,
    // its first rows handed to firstRows(records, count) ahead of the rest.
    async function tableOf(method, path, rules, firstRows) {
      if (!firstRows) return recordsOfTable(JSON.parse(await call(method, path, JSON.stringify(rules))));
      // Settles once the first rows of `start` are shown, or are none.
      let shown = null;
      const showFirst = (start) => {
        shown = (async () => {
          const first = firstRecordsOfTable(start, FIRST_ROWS);
          if (first && first.count > first.records.length) await firstRows(first.records, first.count);
        })();
        return shown.catch(() => {});
      };
      const text = await callWithFirstPart(method, showFirst, path, JSON.stringify(rules));
      if (!shown) showFirst(text);
      await shown;
      return recordsOfTable(JSON.parse(text));
    }

    return {
      // {state, version, status, reason, path, unavailableFolders}: the
      // document (null when there is none to show), the version of the state
      // file it comes from, what the load found ("ok", "absent",
      // "unreadable" or "locked", with the reason and the state file's path
      // for the last two, and canStartAnew for "unreadable"), and the
      // watched folders that cannot be used now ({path, notFound, reason}).
      loadStateVersioned: () => call('load_state_versioned'),
      // {saved: true, version}, {saved: false, changed: true, state, version},
      // or {saved: false, changed: false, status, reason, path}.
      saveStateIfUnchanged: (state, version) => call('save_state_if_unchanged', JSON.stringify(state), version),
      // Keeps a state file that could not be read aside, beside the new one:
      // {keptAs, status, reason, path}.
      startAnew: () => call('start_anew'),
      // The records of a run that acts on what it finds, each with the size
      // and age it had before the run: run_rules_measured's, sent as the rows
      // of one table, which is several times less to carry and to read.
      // firstRows(records, count), when given, is called with the records of
      // the table's first FIRST_ROWS rows and the count of all when there are
      // more; the rest is read (in the window: sent) once what it returns has
      // settled, so a page can show the first rows of a long table without
      // waiting for the rest. The folders the run could not read are the
      // records' `unreadable` ({path, reason} each; recordsOfTable).
      runRulesTable: (path, rules, firstRows = null) => tableOf('run_rules_table', path, rules, firstRows),
      // The records of a run that acts on nothing, with size and age, as
      // runRulesTable gives them, each with the status "preview".
      previewRules: (path, rules, firstRows = null) => tableOf('preview_rules_table', path, rules, firstRows),
      // What the background run of the folder at `path` would do now:
      // {rules (their names), records (as previewRules gives them), skipped
      // (why the run would leave the folder alone, or null)}.
      async previewBackgroundRun(path) {
        const answer = await call('preview_background_run', path);
        if (!isObject(answer)) throw new Error('The background preview came back in a form the page does not know.');
        return {
          rules: Array.isArray(answer.rules) ? answer.rules.filter((n) => typeof n === 'string') : [],
          records: answer.skipped ? [] : recordList(answer.records, 'preview'),
          skipped: typeof answer.skipped === 'string' && answer.skipped ? answer.skipped : null,
        };
      },
      // The confirmed entries moved to the Trash ("trash") or deleted
      // ("delete"), recorded in the history under `run` (null: a new
      // run): {run, outcomes (one {path, outcome, reason} per entry), took},
      // `run` the id to pass with the next
      // batch of the same confirmation, `took` the milliseconds the back end
      // spent (null when unknown).
      async confirmDeletionsInRun(folder, entries, mode, run) {
        const {value, took} =
            await callTimed('confirm_deletions_in_run', folder, JSON.stringify(entries), mode, run);
        return {run: isObject(value) && typeof value.run === 'string' ? value.run : null,
                outcomes: isObject(value) && Array.isArray(value.outcomes) ? value.outcomes : [], took};
      },
      // Every history entry, oldest first.
      async readHistory() {
        const answer = await call('read_history');
        return Array.isArray(answer) ? answer.filter(isObject) : [];
      },
      // The history's records of the items it shows still in the Trash,
      // newest first: what putBack takes.
      async readTrashed() {
        const answer = await call('read_trashed');
        return Array.isArray(answer) ? answer.filter(isObject) : [];
      },
      // Items in a Trash from a watched folder that the history does not show:
      // {path, folder, deletedAt, trash: {files, info}} each, which putBack takes.
      async readUnrecordedTrash() {
        const answer = await call('read_unrecorded_trash');
        return Array.isArray(answer) ? answer.filter(isObject) : [];
      },
      // {path, outcome: "restored" | "occupied" | "failed", reason}, or null.
      putBack: (entry) => call('put_back', JSON.stringify(entry)),
      // putBack for each of `entries`, in one call: one answer each, in order.
      putBackAll: (entries) => call('put_back_all', JSON.stringify(entries)),
      // {path, name} of the chosen folder, or null.
      selectFolder: () => call('select_folder'),
      // {path, exists, realPath, lookupError, refusal}: lookupError is why the path could not be looked at, else null;
      // refusal is {reason, advice} for a folder that may not be watched, else null.
      folderInfo: (path) => call('folder_info', path),
      // {platform, home, stateFolder, agentFile, logsFolder, backgroundAgent}.
      appInfo: () => call('app_info'),
      // Whether Quillmere has Full Disk Access.
      checkFda: () => call('check_fda'),
      // Whether System Settings could be opened.
      openFdaSettings: () => call('open_fda_settings'),
    };
  }

  // The records of a run's table: {base, statuses, rows, rules,
  // unreadable}, each row [name, type (1: a folder), rule, status, size,
  // ageDate, identity, reason, path], members left out at its end null, a
  // null path being base + name. "[]" (nothing run) is no records. The
  // folders the scan could not read ({path, reason} each) are the list's
  // `unreadable`, beside its entries (empty when there are none).
  function recordsOfTable(table) {
    if (Array.isArray(table) && table.length === 0) return Object.defineProperty([], 'unreadable', {value: []});
    if (!isObject(table) || !Array.isArray(table.rows) || !Array.isArray(table.rules) ||
        !Array.isArray(table.statuses) || typeof table.base !== 'string') {
      throw new Error('The run answered with something other than a table of records.');
    }
    const {base, rules, statuses} = table;
    const records = new Array(table.rows.length);
    let allInBase = true;
    for (let i = 0; i < table.rows.length; i++) {
      const [name, type, rule, status, size = null, ageDate = null, identity = null, reason = null, path = null] =
          table.rows[i];
      const r = rules[rule] || {};
      const record = {path: path === null ? base + name : path, name, type: type === 1 ? 'folder' : 'file',
                      rule: r.name, action: r.action, status: statuses[status], size, ageDate, identity};
      if (reason !== null) record.reason = reason;
      if (path !== null) allInBase = false;
      records[i] = record;
    }
    // Every path is base and a name: what the page checks of every path
    // (Quillmere's own files) it can check once of base.
    if (allInBase && records.length) Object.defineProperty(records, 'base', {value: base});
    const unreadable = Array.isArray(table.unreadable) ? table.unreadable.filter(isObject) : [];
    Object.defineProperty(records, 'unreadable', {value: unreadable});
    return records;
  }

  const FIRST_ROWS = 100;

  // The end of the JSON string that starts at text[at] (just past its
  // closing quote), or -1.
  function stringEnd(text, at) {
    for (let i = at + 1; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c === 0x5c) {
        i++;
      } else if (c === 0x22) {
        return i + 1;
      }
    }
    return -1;
  }

  // The first `count` rows of a table's text, read without reading the
  // rest: {records (as recordsOfTable makes them), count (of all its
  // rows)}, or null for a text that is not a table with its rows last.
  function firstRecordsOfTable(text, count) {
    let depth = 0;
    let rowsAt = -1;
    for (let i = 0; i < text.length && rowsAt < 0; i++) {
      const c = text[i];
      if (c === '"') {
        const end = stringEnd(text, i);
        if (end < 0) return null;
        if (depth === 1 && text.startsWith('"rows": [', i)) rowsAt = i + '"rows": ['.length;
        i = end - 1;
      } else if (c === '{' || c === '[') {
        depth++;
      } else if (c === '}' || c === ']') {
        depth--;
      }
    }
    if (rowsAt < 0) return null;
    let end = rowsAt;
    let rows = 0;
    depth = 0;
    for (let i = rowsAt; i < text.length && rows < count; i++) {
      const c = text[i];
      if (c === '"') {
        const after = stringEnd(text, i);
        if (after < 0) return null;
        i = after - 1;
      } else if (c === '[') {
        depth++;
      } else if (c === ']') {
        if (depth === 0) break;
        if (--depth === 0) {
          rows++;
          end = i + 1;
        }
      }
    }
    try {
      const table = JSON.parse(text.slice(0, end) + ']}');
      return Number.isSafeInteger(table.count) ? {records: recordsOfTable(table), count: table.count} : null;
    } catch (e) {
      return null;
    }
  }

  function recordList(value, what) {
    if (!Array.isArray(value)) throw new Error(`The ${what} answered with something other than a list.`);
    return value.filter(isObject);
  }

  function asciiJson(value) {
    return JSON.stringify(value).replace(
        /[\u007f-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
  }

  // The window's bridge: the typed functions over the host's message
  // handler, and receive and receivePart for the host's answers.
  function connect(win) {
    const pending = new Map();
    let nextId = 1;
    let parts = [];
    const unreachable = (e) => new Error(`Could not reach Quillmere: ${e && e.message ? e.message : e}`);

    // Calls the operation `method` with `params`. Resolves with {value:
    // its result, took}; rejects with an Error carrying the failed call's
    // text. With `onFirstPart`, the host holds the rest of a long answer
    // until onFirstPart(the first part) has settled.
    function send(method, params, onFirstPart = null) {
      return new Promise((resolve, reject) => {
        const host = win.quillmereHost;
        if (!host || typeof host.postMessage !== 'function') {
          reject(new Error('This page is not connected to Quillmere. Open it from the Quillmere app.'));
          return;
        }
        const id = nextId++;
        pending.set(id, {resolve, reject, onFirstPart});
        try {
          host.postMessage(asciiJson(onFirstPart ? {id, method, params, holdRest: true} : {id, method, params}));
        } catch (e) {
          pending.delete(id);
          reject(unreachable(e));
        }
      });
    }

    const callTimed = (method, ...params) => send(method, params);
    const call = async (method, ...params) => (await send(method, params)).value;
    const callWithFirstPart = async (method, onFirstPart, ...params) =>
      (await send(method, params, onFirstPart)).value;

    // A part of the text of the host's answer to call `id`, the first of a
    // held answer handed to its onFirstPart, and then the rest asked for.
    function receivePart(text, id) {
      const part = String(text);
      parts.push(part);
      const waiting = parts.length === 1 ? pending.get(id) : undefined;
      if (!waiting || !waiting.onFirstPart) return;
      const askForRest = () => {
        try {
          win.quillmereHost.postMessage(JSON.stringify({rest: id}));
        } catch (e) {
          pending.delete(id);
          parts = [];
          waiting.reject(unreachable(e));
        }
      };
      Promise.resolve().then(() => waiting.onFirstPart(part)).then(askForRest, askForRest);
    }

    // The host's answer: its head and its text, or the text's last part. An
    // answer to an unknown id (already answered) is ignored.
    function receive(head, text) {
      parts.push(String(text));
      const whole = parts.length === 1 ? parts[0] : parts.join('');
      parts = [];
      const waiting = isObject(head) ? pending.get(head.id) : undefined;
      if (!waiting) return;
      pending.delete(head.id);
      let value = whole;
      if (head.json === true) {
        try {
          value = JSON.parse(whole);
        } catch (e) {
          waiting.reject(new Error(`Quillmere answered with something that is not JSON: ${whole.slice(0, 200)}`));
          return;
        }
      }
      if (head.ok === true) {
        waiting.resolve({value, took: typeof head.took === 'number' ? head.took : null});
      } else {
        waiting.reject(new Error(typeof value === 'string' ? value : JSON.stringify(value)));
      }
    }

    return Object.freeze(Object.assign({receive, receivePart}, typedBridge(call, callTimed, callWithFirstPart)));
  }

  return {typedBridge, connect, recordsOfTable};
}, {inPage: 'connect'});
