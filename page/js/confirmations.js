// Confirmed entries on their way to the back end: in batches sized to the
// time the back end spends on each, all recorded as one run, with one
// outcome per entry whatever the back end answered. No DOM here; the back
// end comes in as the typed bridge (bridge.js), or a fake in
// page/tests/logic.test.js.
quillmereModule('quillmereConfirmations', [], function () {
  'use strict';

  // What a confirmed deletion can come to, as the back end answers it.
  const OUTCOMES = ['deleted', 'trashed', 'gone', 'changed', 'failed'];

  const isObject = quillmereModule.isObject;

  // Puts the back end's answer for confirmed `entries` in their order: one
  // {path, outcome, reason} each. Only an answer that says "deleted" or
  // "trashed" counts as removed; an entry the answer leaves out, or answers
  // with something unknown, failed.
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

  // Removes one batch of the entries of the watched folder `folderPath` that
  // the user confirmed, as they were listed ({path, name, type, rule,
  // action, identity}): to the Trash for `mode` "trash", for good for
  // "delete", recorded in the history under `run` (null for the first batch
  // of a confirmation). The back end judges each entry again before it
  // removes anything. Answers {outcomes: one {path, outcome: "deleted" |
  // "trashed" | "gone" | "changed" | "failed", reason} per entry, in their
  // order, a failed call failing every entry with the call's text; run: the
  // run's id to pass with the next batch; took: the milliseconds the back
  // end spent, null when unknown}.
  async function confirmBatch(bridge, folderPath, entries, mode, run) {
    if (!entries.length) return {outcomes: [], run, took: 0};
    try {
      const answer = await bridge.confirmDeletionsInRun(folderPath, entries, mode, run);
      return {outcomes: normaliseOutcomes(entries, answer.outcomes), run: answer.run || run,
              took: typeof answer.took === 'number' ? answer.took : null};
    } catch (e) {
      const reason = e && e.message ? e.message : String(e);
      return {outcomes: entries.map((entry) => ({path: entry.path, outcome: 'failed', reason})), run, took: null};
    }
  }

  // How confirmed entries are split into calls. The back end answers a call
  // for all of its entries at once, so a batch is the smallest step after
  // which a deletion can stop, and the window may wait for it: each batch
  // is sized to take the back end about `targetMs`. A call costs a fixed
  // part and a part for each entry, both estimated from the back end's own
  // times for the calls so far (the page's own work and the transport do
  // not shrink the batches); where the fixed part alone comes near the
  // target, a call is allowed twice that part, so that most of its time goes
  // to deleting. Where a call's way there and back takes long beside the
  // back end's time (a busy machine), a batch is given up to four times that
  // delay, at most `longestMs`, so that the delay costs little.
  const BATCHES = {first: 50, min: 10, max: 5000, targetMs: 1000, longestMs: 4000};

  function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted.length ? sorted[Math.floor(sorted.length / 2)] : 0;
  }

  // Fits took = fixed + perEntry * size to the calls so far ([size, ms,
  // ...]); null until two sizes give a cost per entry above nothing.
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

  // Confirms `entries` (as confirmBatch takes them) in batches, one call
  // each, all recorded as one run. The next batch is
  // sent as soon as one is answered, before the page shows its outcomes, so
  // that the page's own work overlaps the back end's. onBatch(batch, done)
  // comes as a batch is sent, onOutcomes(outcomes, done) with each batch's
  // outcomes in order; `stopped()` is asked before a batch is sent, and
  // true ends the work once the batch under way is answered. Resolves with
  // the outcomes of the entries it got to, in order. `mode` goes to
  // confirmBatch; `now` (the clock for a back end that does not say how
  // long it took) and `sizes` are for tests.
  async function confirmInBatches(bridge, folderPath, entries,
                                  {mode, onBatch, onOutcomes, stopped, now, sizes} = {}) {
    const clock = now || (() => Date.now());
    const limits = Object.assign({}, BATCHES, sizes);
    const outcomes = [];
    const calls = [];
    let size = limits.first;
    let sent = 0;
    let run = null;
    const send = () => {
      if (sent >= entries.length || (stopped && stopped())) return null;
      const batch = entries.slice(sent, sent + size);
      if (onBatch) onBatch(batch, sent);
      sent += batch.length;
      const started = clock();
      return confirmBatch(bridge, folderPath, batch, mode, run).then((answer) => {
        const trip = clock() - started;
        return {batch, answer, took: answer.took === null ? trip : answer.took, trip};
      });
    };
    let underWay = send();
    while (underWay) {
      const {batch, answer, took, trip} = await underWay;
      run = answer.run;
      calls.push([batch.length, Math.max(0, took), Math.max(0, trip - took)]);
      const delay = median(calls.map((c) => c[2]));
      const target = Math.max(limits.targetMs, Math.min(limits.longestMs, 4 * delay));
      const cost = callCost(calls);
      const fitting = cost ?
          Math.max(target - cost.fixed, cost.fixed) / cost.perEntry :
          batch.length * target / Math.max(1, calls[calls.length - 1][1]);
      size = Math.round(Math.max(limits.min, size / 4, Math.min(limits.max, size * 4, fitting)));
      underWay = send();
      for (const o of answer.outcomes) outcomes.push(o);
      if (onOutcomes) onOutcomes(answer.outcomes, outcomes.length);
    }
    return outcomes;
  }

  return {
    OUTCOMES,
    normaliseOutcomes,
    confirmInBatches,
  };
});
