// The page with large folders, against the real back end: builds a folder
// of 100,000 old files and two of 20,000, and drives the page through the
// test harness (HOME in a temporary folder), printing each figure beside
// its target and, last, one line saying whether every figure met it. Run
// by hand, never by the tests:
//
//   node page/tests/bench/page_bench.js --window [--program build/quillmere]
//   node page/tests/bench/page_bench.js [--scale 0.1] [--dir /tmp]
//
// --window drives the program itself (a development build, default
// build/quillmere) under a virtual X server: the figures that count, as the
// user sees them. Without it the page runs in headless Chromium, its calls
// carried to the harness over a local HTTP connection and each answered by
// one quillmere-bridge process. --scale shrinks the folders for a quick
// run; --dir is where the temporary folders go.
//
// Each target is set by a figure of the same run: Preview until the
// results show against `quillmere-bridge preview_rules` of the same folder
// as a whole process, and Run now against `run_rules_measured`, each timed
// just before and just after; the filter over the 100,000 results, a
// keystroke at a time, against 100 ms; confirming
// 20,000 entries to the Trash against `quillmere-bridge
// confirm_deletions_to` of 20,000 like them in one call. Times inside the
// page come from performance.now() and include the frame that shows the
// change; memory is the peak resident size of the web process (WebKitGTK's
// WebKitWebProcess of the program, or Chromium's renderer), sampled every
// 50 ms, and of the program's own process.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {World, BRIDGE, launchBrowser, openPage, visible} = require('../harness');
const {tapAnswers} = require('../bridge_tap');

const DAY_MS = 24 * 60 * 60 * 1000;
const FILES_PER_FOLDER = 1000;
const RULE = {name: 'Old files', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'};

function options() {
  const args = process.argv.slice(2);
  const value = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
  };
  const scale = Number(value('--scale', '1'));
  if (!(scale > 0 && scale <= 1)) throw new Error('--scale takes a number above 0, up to 1.');
  const program = path.resolve(value('--program', path.join(__dirname, '..', '..', '..', 'build', 'quillmere')));
  return {scale, dir: value('--dir', null), window: args.includes('--window'), program};
}

// `count` files 40 days old named `prefix`_NNNN.jpg in folders of
// FILES_PER_FOLDER, each folder with one new file too, so that the run
// looks inside it and lists its files one by one.
function buildTree(root, count, prefix = 'IMG') {
  const old = new Date(Date.now() - 40 * DAY_MS);
  for (let made = 0, folder = 0; made < count; folder += 1) {
    const dir = path.join(root, `folder ${String(folder).padStart(3, '0')}`);
    fs.mkdirSync(dir, {recursive: true});
    fs.writeFileSync(path.join(dir, 'new.txt'), 'new');
    for (let i = 0; i < FILES_PER_FOLDER && made < count; i += 1, made += 1) {
      const file = path.join(dir, `${prefix}_${String(i).padStart(4, '0')}.jpg`);
      fs.closeSync(fs.openSync(file, 'w'));
      fs.utimesSync(file, old, old);
    }
  }
}

// Seconds and peak resident memory (MB) of one command, its output dropped
// (standard error kept in `stderrFile` when given).
function timed(command, args, env, stderrFile = null) {
  const figures = path.join(os.tmpdir(), `quillmere-bench-time-${process.pid}`);
  const err = stderrFile ? fs.openSync(stderrFile, 'w') : 'ignore';
  const started = process.hrtime.bigint();
  const done = childProcess.spawnSync('/usr/bin/time', ['-f', '%M', '-o', figures, command, ...args],
                                      {env, stdio: ['ignore', 'ignore', err]});
  if (stderrFile) fs.closeSync(err);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const peakKb = Number(fs.readFileSync(figures, 'utf8').trim().split('\n').pop());
  fs.rmSync(figures, {force: true});
  if (done.status !== 0) throw new Error(`${command} ended with status ${done.status}`);
  return {seconds, peakMb: peakKb / 1024};
}

// In the page, before its own scripts: stamps each answer of the host
// (window.__bench.answers: {id, at, took, method}, the text kept for the
// confirmations, read after the timing; the host answers in the order of
// the calls), notes the time of each trusted
// click on Run now and on Preview, and gives the timer: window.__time(act, done) runs
// act() and resolves with the milliseconds until done() holds in a frame
// that has been shown.
// tapAnswers: bridge_tap.js's, passed in with the hooks' source.
function benchHooks(tapAnswers) {
  const bench = {answers: [], methods: new Map(), unanswered: [], firstParts: new Map(), runClicked: null,
                 previewClicked: null};
  window.__bench = bench;
  const host = window.quillmereHost;
  window.quillmereHost = {
    postMessage(text) {
      const head = /^\{"id":(\d+),"method":"([a-z_]+)"/.exec(text);
      if (head) {
        bench.methods.set(Number(head[1]), head[2]);
        bench.unanswered.push(Number(head[1]));
      }
      host.postMessage(text);
    },
  };
  let parts = [];
  tapAnswers({
    // The host answers in the order of the calls.
    onPart(text) {
      const id = bench.unanswered[0];
      if (!bench.firstParts.has(id)) bench.firstParts.set(id, performance.now());
      if (bench.methods.get(id) === 'confirm_deletions_in_run') parts.push(text);
    },
    onAnswer(head, text) {
      const at = performance.now();
      bench.unanswered = bench.unanswered.filter((id) => id !== head.id);
      const method = bench.methods.get(head.id);
      const kept = method === 'confirm_deletions_in_run' ? parts.join('') + text : null;
      parts = [];
      bench.answers.push({id: head.id, at, took: head.took, method, text: kept});
    },
  });
  document.addEventListener('click', (e) => {
    const button = e.isTrusted && e.target.closest ? e.target.closest('button') : null;
    if (button && button.textContent.trim() === 'Run now') bench.runClicked = e.timeStamp;
    if (button && button.textContent.trim() === 'Preview') bench.previewClicked = e.timeStamp;
  }, true);
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  window.__frame = frame;
  window.__time = async (act, done) => {
    const started = performance.now();
    act();
    while (!done()) await frame();
    await frame();
    return performance.now() - started;
  };
  window.__byKey = (key) => [...document.querySelectorAll('[data-key]')].find((e) => e.dataset.key === key);
  window.__deleteButton = () => document.querySelector('[data-key^="delete:run:"]');
}

// Samples the resident memory (MB) of processes every 50 ms: the largest
// of pids() at each moment, with the time.
function sampleMemory(pids) {
  const resident = () => Math.max(0, ...pids().map((pid) => {
    try {
      return Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
    } catch (e) {
      return 0;
    }
  }));
  const samples = [[Date.now(), resident()]];
  const timer = setInterval(() => samples.push([Date.now(), resident()]), 50);
  return {
    samples,
    stop: () => clearInterval(timer),
    peak: (from = 0, to = Infinity) => Math.max(0, ...samples.filter(([t]) => t >= from && t <= to).map(([, mb]) => mb)),
  };
}

// The headless browser's page, or the real window, for `world`, with the
// bench's hooks in its page; `webPids()` the web process (the renderer),
// `programPids()` the window program's own process (none for the browser).
async function openHost(world, {window: inWindow, program}) {
  const hooksScript = `(${benchHooks})(${tapAnswers});`;
  if (inWindow) {
    const {VirtualDisplay, WindowPage} = require('../window_host');
    const display = await VirtualDisplay.start();
    const page = await WindowPage.open(world, {program, display: display.display, recordCalls: false,
                                               viewport: {width: 1100, height: 720}});
    page.send({userScript: hooksScript});
    await page.reload();
    const web = page.webProcessId();
    if (!web) throw new Error('no WebKitWebProcess below the program');
    return {page, name: 'the real window (WebKitGTK)', webPids: () => [web], programPids: () => [page.child.pid],
            close: async () => {
              await page.close();
              await display.stop();
            }};
  }
  const browser = await launchBrowser();
  const page = await openPage(browser, world, {transport: 'http'});
  await page.addInitScript({content: hooksScript});
  await page.reload();
  const cdp = await browser.newBrowserCDPSession();
  const {processInfo} = await cdp.send('SystemInfo.getProcessInfo');
  await cdp.detach();
  const renderers = processInfo.filter((info) => info.type === 'renderer').map((info) => info.id);
  return {page, name: 'headless Chromium', webPids: () => renderers, programPids: () => [],
          close: () => browser.close()};
}

async function main() {
  const opts = options();
  if (opts.dir) process.env.TMPDIR = opts.dir;
  const bigCount = Math.round(100000 * opts.scale);
  const confirmCount = Math.round(20000 * opts.scale);
  const rows = [];
  const misses = [];
  // A figure, and whether it met its target (undefined: no target).
  const add = (figure, measured, target = '', met = undefined) => {
    rows.push([figure, measured, target]);
    if (met === false) misses.push(figure.trim());
  };
  const count = (n) => n.toLocaleString('en-US');
  const ms = (v) => `${Math.round(v)} ms`;
  const s = (v) => `${v.toFixed(2)} s`;
  const mb = (v) => `${Math.round(v)} MB`;

  const world = new World({inWindow: opts.window});
  let host = null;
  try {
    process.stdout.write(`Building ${count(bigCount)} and twice ${count(confirmCount)} old files in ${world.root}…\n`);
    const big = world.folder('Big');
    const doomed = world.folder('Confirmed');
    const reference = world.folder('Reference');
    buildTree(big, bigCount);
    buildTree(doomed, confirmCount);
    // Named apart from the others, so that the Trash holds no names of theirs.
    buildTree(reference, confirmCount, 'REF');
    world.writeState({folders: [big, doomed, reference].map((p) => ({path: p, rules: [RULE.name]})),
                      rules: [RULE], currentFolderPath: big});
    const env = Object.assign({}, process.env, {HOME: world.home,
                                                XDG_DATA_HOME: path.join(world.home, '.local', 'share')});
    const rulesArg = JSON.stringify(JSON.stringify([RULE]));
    const measuredRun = () => timed(BRIDGE, ['run_rules_measured', JSON.stringify(big), rulesArg], env);
    const previewRun = () => timed(BRIDGE, ['preview_rules', JSON.stringify(big), rulesArg], env);
    measuredRun();  // the tree into the cache
    const load = () => os.loadavg().map((v) => v.toFixed(1)).join(', ');
    const loadAtStart = load();

    host = await openHost(world, opts);
    const {page} = host;
    process.stdout.write(`Driving the page in ${host.name}…\n`);
    await visible(page.getByRole('button', {name: 'Run now'}));
    const webMemory = sampleMemory(host.webPids);
    const programMemory = sampleMemory(host.programPids);

    // Preview, until the rows are on screen, between two whole-process previews.
    const rowsShownFromNow = () => page.evaluate(() => {
      window.__rowsShown = (async () => {
        while (!document.querySelector('table.results tbody tr:not(.spacer)')) await window.__frame();
        await window.__frame();
        return performance.now();
      })();
    });
    const previewBefore = previewRun();
    await rowsShownFromNow();
    await page.getByRole('button', {name: 'Preview', exact: true}).click();
    await visible(page.getByRole('table', {name: 'Preview of the run'}), 600000);
    const previewShown = await page.evaluate(async () => {
      const rowsAt = await window.__rowsShown;
      while (!window.__bench.answers.some((a) => a.method === 'preview_rules_table')) {
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      const answer = window.__bench.answers.filter((a) => a.method === 'preview_rules_table').pop();
      return {clickToRows: rowsAt - window.__bench.previewClicked, took: answer.took,
              clickToAnswer: answer.at - window.__bench.previewClicked};
    });
    const previewAfter = previewRun();
    const previewReference = (previewBefore.seconds + previewAfter.seconds) / 2;
    const preview = previewShown.clickToRows / 1000;
    add(`Preview pressed → results visible (${count(bigCount)} results)`, s(preview),
        `≤ 1.5 × preview_rules = ${s(1.5 * previewReference)}`, preview <= 1.5 * previewReference);
    add(`  quillmere-bridge preview_rules, whole process (before, after)`,
        `${s(previewBefore.seconds)}, ${s(previewAfter.seconds)}; peak ` +
        `${mb(Math.max(previewBefore.peakMb, previewAfter.peakMb))}`);
    add('  ratio', `${(preview / previewReference).toFixed(2)}×`);
    add('  of which: the call in the host (scan, answer text)', s(previewShown.took / 1000));
    add('  pressed → the whole answer in the page (after the first rows show)', s(previewShown.clickToAnswer / 1000));
    await page.getByRole('button', {name: 'Close', exact: true}).click();
    await page.getByRole('table', {name: 'Preview of the run'}).waitFor({state: 'detached'});

    // Run now, until the rows are on screen, between two whole-process runs.
    const before = measuredRun();
    await rowsShownFromNow();
    await page.getByRole('button', {name: 'Run now'}).click();
    const table = page.getByRole('table', {name: 'Results of the run'});
    await visible(table, 600000);
    const shown = await page.evaluate(async () => {
      const rowsAt = await window.__rowsShown;
      // The whole answer may come after the first rows show.
      while (!window.__bench.answers.some((a) => a.method === 'run_rules_table')) {
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      const answer = window.__bench.answers.filter((a) => a.method === 'run_rules_table').pop();
      const firstAt = window.__bench.firstParts.get(answer.id) || answer.at;
      return {clickToRows: rowsAt - window.__bench.runClicked, clickToFirst: firstAt - window.__bench.runClicked,
              firstToRows: rowsAt - firstAt, clickToAnswer: answer.at - window.__bench.runClicked, took: answer.took,
              answeredAt: performance.timeOrigin + answer.at, clickedAt: performance.timeOrigin + window.__bench.runClicked};
    });
    const runShownAt = Date.now();
    const after = measuredRun();
    const reference1 = (before.seconds + after.seconds) / 2;
    const runNow = shown.clickToRows / 1000;
    add(`Run now pressed → results visible (${count(bigCount)} results)`, s(runNow),
        `≤ 1.5 × run_rules_measured = ${s(1.5 * reference1)}`, runNow <= 1.5 * reference1);
    add(`  quillmere-bridge run_rules_measured, whole process (before, after)`,
        `${s(before.seconds)}, ${s(after.seconds)}; peak ${mb(Math.max(before.peakMb, after.peakMb))}`);
    add('  ratio', `${(runNow / reference1).toFixed(2)}×`);
    add('  of which: the call in the host (scan, actions, answer text)', s(shown.took / 1000));
    add('  of which: pressed → the answer\'s first part in the page', s(shown.clickToFirst / 1000));
    add('  of which: first part in the page → results visible', s(shown.firstToRows / 1000));
    add('  pressed → the whole answer in the page (after the first rows show)', s(shown.clickToAnswer / 1000));
    add('  rows in the document', `${await table.locator('tbody tr:not([aria-hidden])').count()} of ${count(bigCount)}`);

    // Times act(actArg) until done(doneArg), both of window.__benchSteps.
    const timeInPage = (act, actArg, done, doneArg) => page.evaluate(
        (a) => window.__time(() => window.__benchSteps[a.act](a.actArg), () => window.__benchSteps[a.done](a.doneArg)),
        {act, actArg, done, doneArg});
    await page.evaluate(() => {
      window.__benchSteps = {
        click: (key) => window.__byKey(key).click(),
        clickDelete: () => window.__deleteButton().click(),
        clickFirstTick: () => document.querySelector('table.results tbody input[type=checkbox]').click(),
        deleteSays: (text) => window.__deleteButton().textContent.includes(text),
        filter: (text) => {
          const box = document.querySelector('input[data-filter^="run:"]');
          box.value = text;
          box.dispatchEvent(new Event('input', {bubbles: true}));
        },
        filterSays: (text) => {
          const said = document.querySelector('[data-filter-count^="run:"]');
          return (said ? said.textContent : '') === text &&
              Boolean(document.querySelector('table.results tbody tr:not(.spacer)'));
        },
        dialogOpen: () => document.getElementById('confirm-dialog').open,
        nothing: () => true,
      };
    });
    // The filter, a keystroke at a time: "IMG_0042" typed, then cleared.
    const names = [];
    for (let i = 0; i < bigCount; i++) names.push(`folder/IMG_${String(i % FILES_PER_FOLDER).padStart(4, '0')}.jpg`);
    const keystrokes = [];
    const query = 'IMG_0042';
    for (let n = 1; n <= query.length + 1; n++) {
      const typed = n <= query.length ? query.slice(0, n) : '';
      const found = names.filter((name) => name.toLowerCase().includes(typed.toLowerCase())).length;
      const says = typed ? `${count(found)} of ${count(bigCount)}` : '';
      keystrokes.push([typed, await timeInPage('filter', typed, 'filterSays', says), found]);
    }
    const slowest = Math.max(...keystrokes.map(([, took]) => took));
    add(`Filter, per keystroke (${count(bigCount)} results; the slowest)`, ms(slowest), '≤ 100 ms', slowest <= 100);
    add(`  "${query}" typed, then cleared: each keystroke (rows shown)`,
        keystrokes.map(([typed, took, found]) => `${typed || '(cleared)'} ${ms(took)} (${count(found)})`).join(', '));

    const selectAll = await timeInPage('click', 'select-all:run:' + big, 'deleteSays', `(${count(bigCount)})`);
    add('Select all', ms(selectAll), '≤ 100 ms', selectAll <= 100);
    const selectNone = await timeInPage('click', 'select-none:run:' + big, 'deleteSays', '(0)');
    add('Select none', ms(selectNone), '≤ 100 ms', selectNone <= 100);
    const tick = await timeInPage('clickFirstTick', null, 'deleteSays', '(1)');
    add('One tick', ms(tick), '≤ 100 ms', tick <= 100);
    await timeInPage('click', 'select-all:run:' + big, 'nothing', null);
    const open = await timeInPage('clickDelete', null, 'dialogOpen', null);
    add(`Confirmation opens (${count(bigCount)} selected)`, ms(open), '≤ 300 ms', open <= 300);
    await page.getByRole('dialog').getByRole('button', {name: 'Cancel'}).click();

    // Confirm the other folder's entries to the Trash, all of them.
    const confirmFrom = Date.now();
    await page.getByRole('button', {name: /^Confirmed/}).click();
    await visible(page.getByRole('heading', {level: 1, name: 'Confirmed'}));
    await page.getByRole('button', {name: 'Run now'}).click();
    await visible(page.getByRole('table', {name: 'Results of the run'}), 600000);
    await page.getByRole('button', {name: 'Select all'}).click();
    await page.getByRole('button', {name: `Delete selected (${count(confirmCount)})…`}).click();
    await visible(page.getByRole('dialog', {name: `Move ${count(confirmCount)} entries to the Trash?`}));
    const answersBefore = await page.evaluate(() => window.__bench.answers.length);
    const confirmation = await page.evaluate(async (expected) => {
      const progressTexts = new Set();
      const ok = document.getElementById('confirm-ok');
      const took = await window.__time(() => ok.click(), () => {
        const text = document.querySelector('.progress-text');
        if (text) progressTexts.add(text.textContent);
        const note = document.querySelector('.note');
        return !text && note && note.textContent.includes(expected);
      });
      return {took, updates: progressTexts.size};
    }, `${count(confirmCount)} entries moved to the Trash.`);
    const calls = await page.evaluate((from) => window.__bench.answers.slice(from)
        .filter((a) => a.method === 'confirm_deletions_in_run')
        .map((a) => ({took: a.took, entries: JSON.parse(a.text).outcomes.length})), answersBefore);
    // Read before the reference call's lines may trim the history.
    const trashed = fs.readFileSync(world.historyFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
        .filter((e) => e.outcome === 'trashed' && e.path.startsWith(doomed + '/'));
    const runs = new Set(trashed.map((e) => e.run));
    const entriesFile = path.join(world.root, 'reference.json');
    const listed = path.join(world.root, 'listed.err');
    timed(BRIDGE, ['run_rules', JSON.stringify(reference), rulesArg], env, listed);
    const records = JSON.parse(JSON.parse(fs.readFileSync(listed, 'utf8').trim().split('\n').pop()).result);
    fs.writeFileSync(entriesFile, JSON.stringify(JSON.stringify(records)));
    const once = timed(BRIDGE, ['confirm_deletions_to', JSON.stringify(reference), '@' + entriesFile,
                                JSON.stringify('trash')], env);
    const confirmSeconds = confirmation.took / 1000;
    add(`Confirm ${count(confirmCount)} entries to the Trash, with progress`, s(confirmSeconds),
        `≤ 2 × confirm_deletions_to = ${s(2 * once.seconds)}`, confirmSeconds <= 2 * once.seconds);
    add(`  quillmere-bridge confirm_deletions_to of ${count(confirmCount)} to the Trash, one call, whole process`,
        `${s(once.seconds)}, peak ${mb(once.peakMb)}`);
    add('  ratio', `${(confirmSeconds / once.seconds).toFixed(2)}×`);
    add('  of which in the back end (the calls\' own times)', s(calls.reduce((a, c) => a + c.took, 0) / 1000));
    const sizes = calls.map((c) => c.entries);
    add('  calls, entries in each', `${calls.length}, ${Math.min(...sizes)} to ${Math.max(...sizes)}` +
                                    ` (${sizes.slice(0, 5).join(', ')}${sizes.length > 5 ? ', …' : ''})`);
    add('  progress shown', `${confirmation.updates} updates`);

    const left = fs.readdirSync(doomed).reduce((n, d) => n + fs.readdirSync(path.join(doomed, d)).length, 0);
    add('  files left in the folder (the new ones); entries and runs in the history',
        `${left}; ${count(trashed.length)} in ${runs.size}`);

    webMemory.stop();
    programMemory.stop();
    const webPeak = webMemory.peak();
    add('Web process: resident before the run', mb(webMemory.samples[0][1]));
    add(`Web process: peak (${count(bigCount)} results, then the confirmation)`, mb(webPeak), '≤ 400 MB',
        webPeak <= 400);
    add(`  until the ${count(bigCount)} results show; then until the confirmation; during it`,
        `${mb(webMemory.peak(0, runShownAt))}; ${mb(webMemory.peak(runShownAt, confirmFrom))}; ` +
        `${mb(webMemory.peak(confirmFrom))}`);
    if (opts.window) {
      add('Program\'s own process: resident before the run', mb(programMemory.samples[0][1]));
      add('Program\'s own process: peak from Run now until the answer is in the page',
          mb(programMemory.peak(shown.clickedAt - 100, shown.answeredAt + 100)));
      add('Program\'s own process: peak', mb(programMemory.peak()));
    }
    add('Load average (1, 5, 15 min): at the start; at the end', `${loadAtStart}; ${load()}`);
    if (world.problems.length) add('Protocol problems', world.problems.join('; '), 'none', false);
  } finally {
    if (host) await host.close();
    await world.remove();
  }

  const head = ['Figure', 'Measured', 'Target'];
  const widths = head.map((_, c) => Math.max(...[head].concat(rows).map((r) => r[c].length)));
  const line = (r) => `| ${r.map((cell, c) => cell.padEnd(widths[c])).join(' | ')} |`;
  process.stdout.write([line(head), line(widths.map((w) => '-'.repeat(w)))].concat(rows.map(line)).join('\n') + '\n');
  process.stdout.write(misses.length ? `Not every figure met its target: ${misses.join('; ')}.\n` :
                                       'Every figure met its target.\n');
}

main().catch((e) => {
  process.stderr.write(`page_bench: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
