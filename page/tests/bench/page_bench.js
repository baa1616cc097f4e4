// The page with large folders, against the real back end in headless
// Chromium: builds a folder of 100,000 old files and one of 20,000, drives
// the page through the test harness (HOME in a temporary folder), and prints
// each figure beside its target. The page's calls reach the harness over a
// local HTTP connection rather than the tests' Playwright binding, whose
// own cost for a message of a few hundred kilobytes would otherwise count
// as the page's; each call still starts one quillmere-bridge process, which
// the window, calling in process, does not. Run by hand, never by the tests:
//
//   node page/tests/bench/page_bench.js [--scale 0.1] [--dir /tmp]
//
// --scale shrinks both folders for a quick run; --dir is where the
// temporary folders go. Times inside the page come from performance.now()
// and include the frame that shows the change; memory is the renderer
// process's peak resident size (VmHWM) and the page's JavaScript heap.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {World, BRIDGE, launchBrowser, openPage, visible} = require('../harness');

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
  return {scale, dir: value('--dir', null)};
}

// `count` files 40 days old in folders of FILES_PER_FOLDER, each folder with
// one new file too, so that the run looks inside it and lists its files one
// by one.
function buildTree(root, count) {
  const old = new Date(Date.now() - 40 * DAY_MS);
  for (let made = 0, folder = 0; made < count; folder += 1) {
    const dir = path.join(root, `folder ${String(folder).padStart(3, '0')}`);
    fs.mkdirSync(dir, {recursive: true});
    fs.writeFileSync(path.join(dir, 'new.txt'), 'new');
    for (let i = 0; i < FILES_PER_FOLDER && made < count; i += 1, made += 1) {
      const file = path.join(dir, `IMG_${String(i).padStart(4, '0')}.jpg`);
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

// Stamps each answer the page receives from the host (window.__answers),
// by wrapping the bridge's receive as bridge.js defines it.
function stampAnswers() {
  window.__answers = [];
  let bridge;
  Object.defineProperty(window, 'quillmereBridge', {
    configurable: true,
    get: () => bridge,
    set(value) {
      bridge = Object.freeze(Object.assign({}, value, {
        receive(id, ok, answer) {
          window.__answers.push({id, at: performance.now()});
          value.receive(id, ok, answer);
        },
      }));
    },
  });
}

// In the page: runs act() and resolves with the milliseconds until done()
// holds in a frame that has been shown.
function pageTimer() {
  window.__frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  window.__time = async (act, done) => {
    const started = performance.now();
    act();
    while (!done()) await window.__frame();
    await window.__frame();
    return performance.now() - started;
  };
}

async function timeInPage(page, act, done) {
  return page.evaluate(([a, d]) => window.__time(new Function(a), new Function(d)), [act, done]);
}

const byKey = (key) =>
  `[...document.querySelectorAll('[data-key]')].find((e) => e.dataset.key === ${JSON.stringify(key)})`;
const deleteButton = `document.querySelector('[data-key^="delete:run:"]')`;

// Samples the resident memory (MB) of the browser's renderer processes
// every 50 ms, the largest of them (the page's own), with the time.
async function sampleRenderers(browser) {
  const cdp = await browser.newBrowserCDPSession();
  const {processInfo} = await cdp.send('SystemInfo.getProcessInfo');
  await cdp.detach();
  const pids = processInfo.filter((info) => info.type === 'renderer').map((info) => info.id);
  const resident = () => Math.max(...pids.map((pid) => {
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
    peak: (from, to) => Math.max(0, ...samples.filter(([t]) => t >= from && t <= to).map(([, mb]) => mb)),
  };
}

// The whole-process run_rules answer for `folder` as its records.
function listed(folder, env, scratch) {
  const err = path.join(scratch, 'run_rules.err');
  timed(BRIDGE, ['run_rules', JSON.stringify(folder), JSON.stringify(JSON.stringify([RULE]))], env, err);
  const last = fs.readFileSync(err, 'utf8').trim().split('\n').pop();
  return JSON.parse(JSON.parse(last).result);
}

async function heapMb(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const {metrics} = await cdp.send('Performance.getMetrics');
  await cdp.detach();
  return metrics.find((m) => m.name === 'JSHeapUsedSize').value / (1024 * 1024);
}

async function main() {
  const {scale, dir} = options();
  if (dir) process.env.TMPDIR = dir;
  const bigCount = Math.round(100000 * scale);
  const deleteCount = Math.round(20000 * scale);
  const rows = [];
  const add = (figure, measured, target) => rows.push([figure, measured, target]);
  const count = (n) => n.toLocaleString('en-US');
  const ms = (v) => `${Math.round(v)} ms`;
  const s = (v) => `${v.toFixed(2)} s`;
  const mb = (v) => `${Math.round(v)} MB`;

  const world = new World();
  let browser = null;
  try {
    process.stdout.write(`Building ${count(bigCount)} and ${count(deleteCount)} old files in ${world.root}…\n`);
    const big = world.folder('Big');
    const doomed = world.folder('Deletion');
    const reference = world.folder('Reference');
    buildTree(big, bigCount);
    buildTree(doomed, deleteCount);
    buildTree(reference, deleteCount);
    world.writeState({folders: [big, doomed, reference].map((p) => ({path: p, rules: [RULE.name]})),
                      rules: [RULE], currentFolderPath: big});

    // The back end alone, against one pass of find over the same tree; and
    // its confirmation of deleteCount entries in one call.
    const env = Object.assign({}, process.env, {HOME: world.home});
    timed('find', [big, '-mmin', '+43200', '-print'], env);
    const find = timed('find', [big, '-mmin', '+43200', '-print'], env);
    const bridge = timed(BRIDGE, ['run_rules', JSON.stringify(big), JSON.stringify(JSON.stringify([RULE]))], env);
    const measured = timed(BRIDGE, ['run_rules_measured', JSON.stringify(big),
                                    JSON.stringify(JSON.stringify([RULE]))], env);
    const entriesFile = path.join(world.root, 'reference.json');
    fs.writeFileSync(entriesFile, JSON.stringify(JSON.stringify(listed(reference, env, world.root))));
    const confirmOnce = timed(BRIDGE, ['confirm_deletions_to', JSON.stringify(reference), '@' + entriesFile,
                                       JSON.stringify('delete')], env);

    // Each confirmation call as long as the host took for it.
    const callTimes = [];
    world.fakes.set('confirm_deletions_to', async (params) => {
      const started = Date.now();
      const answer = await world.runBridge('confirm_deletions_to', params);
      callTimes.push(Date.now() - started);
      return answer;
    });

    browser = await launchBrowser();
    const page = await openPage(browser, world, {transport: 'http'});
    await page.addInitScript(stampAnswers);
    await page.addInitScript(pageTimer);
    await page.reload();
    await visible(page.getByRole('button', {name: 'Run now'}));
    const memory = await sampleRenderers(browser);

    // Run now, until the rows are on screen.
    await page.evaluate(() => {
      window.__rowsShown = (async () => {
        while (!document.querySelector('table.results tbody tr:not(.spacer)')) await window.__frame();
        await window.__frame();
        return performance.now();
      })();
    });
    const clicked = await page.evaluate(() => performance.now());
    await page.getByRole('button', {name: 'Run now'}).click();
    const table = page.getByRole('table', {name: 'Results of the run'});
    await visible(table, 600000);
    const shown = await page.evaluate(async (since) => {
      const rowsAt = await window.__rowsShown;
      const answered = window.__answers[window.__answers.length - 1].at;
      return {clickToAnswer: answered - since, answerToRows: rowsAt - answered,
              answeredAt: performance.timeOrigin + answered};
    }, clicked);
    const rowsHeld = await table.locator('tbody tr:not([aria-hidden])').count();
    add(`Run now → answer arrives (${count(bigCount)} results with sizes and ages; back end and transport)`,
        s(shown.clickToAnswer / 1000), '');
    add('Answer arrives → results visible', s(shown.answerToRows / 1000), '≤ 2 s');
    add('Rows in the document', `${rowsHeld} of ${count(bigCount)}`, '');

    const all = await timeInPage(page, `${byKey('select-all:run:' + big)}.click()`,
                                 `return ${deleteButton}.textContent.includes('(${count(bigCount)})')`);
    add('Select all', ms(all), '≤ 100 ms');
    const none = await timeInPage(page, `${byKey('select-none:run:' + big)}.click()`,
                                  `return ${deleteButton}.textContent.includes('(0)')`);
    add('Select none', ms(none), '≤ 100 ms');
    const tick = await timeInPage(page, `document.querySelector('table.results tbody input[type=checkbox]').click()`,
                                  `return ${deleteButton}.textContent.includes('(1)')`);
    add('One tick', ms(tick), '≤ 100 ms');
    await timeInPage(page, `${byKey('select-all:run:' + big)}.click()`, 'return true');
    const open = await timeInPage(page, `${deleteButton}.click()`,
                                  `return document.getElementById('confirm-dialog').open`);
    add(`Confirmation opens (${count(bigCount)} selected)`, ms(open), '≤ 300 ms');
    await page.getByRole('dialog').getByRole('button', {name: 'Cancel'}).click();
    const heapBig = await heapMb(page);

    // Delete the other folder's entries, all confirmed.
    await page.getByRole('button', {name: /^Deletion/}).click();
    await visible(page.getByRole('heading', {level: 1, name: 'Deletion'}));
    await page.getByRole('button', {name: 'Run now'}).click();
    await visible(page.getByRole('table', {name: 'Results of the run'}), 600000);
    await page.getByRole('button', {name: 'Select all'}).click();
    await page.getByRole('button', {name: `Delete selected (${count(deleteCount)})…`}).click();
    await page.getByRole('dialog').getByRole('radio', {name: 'Delete permanently'}).check();
    const callsBefore = world.callsOf('confirm_deletions_to').length;
    const deletion = await page.evaluate(async (expected) => {
      const progressTexts = new Set();
      const ok = document.getElementById('confirm-ok');
      const took = await window.__time(() => ok.click(), () => {
        const text = document.querySelector('.progress-text');
        if (text) progressTexts.add(text.textContent);
        const note = document.querySelector('.note');
        return !text && note && note.textContent.includes(expected);
      });
      return {took, updates: progressTexts.size};
    }, `${count(deleteCount)} entries deleted.`);
    const calls = world.callsOf('confirm_deletions_to').slice(callsBefore);
    add(`Delete ${count(deleteCount)} confirmed files, with progress`, s(deletion.took / 1000), '≤ 5 s');
    add('  of which in quillmere-bridge confirm_deletions_to (one process a call)',
        s(callTimes.reduce((a, b) => a + b, 0) / 1000), '');
    add(`  confirm_deletions_to of ${count(deleteCount)} in one call, whole process`, s(confirmOnce.seconds), '');
    const sizes = calls.map((c) => JSON.parse(c.params[1]).length);
    add('  calls, entries in each', `${calls.length}, ${Math.min(...sizes)} to ${Math.max(...sizes)}`, '');
    add('  progress shown', `${deletion.updates} updates`, '');
    const left = fs.readdirSync(doomed).reduce((n, d) => n + fs.readdirSync(path.join(doomed, d)).length, 0);
    add('  files left in the folder (the new ones)', String(left), '');

    memory.stop();
    const [start] = memory.samples[0];
    add('Page memory: renderer resident before the run', mb(memory.samples[0][1]), '');
    add('Page memory: renderer peak until the answer arrives (the harness hands it over)',
        mb(memory.peak(start, shown.answeredAt)), '');
    add(`Page memory: renderer peak from the answer on (${count(bigCount)} results, deletion)`,
        mb(memory.peak(shown.answeredAt, Date.now())), '≤ 400 MB');
    add(`Page memory: JavaScript heap with ${count(bigCount)} results`, mb(heapBig), '');
    add(`quillmere-bridge run_rules, whole process (${count(bigCount)})`,
        `${s(bridge.seconds)}, peak ${mb(bridge.peakMb)}`, '');
    add('find -mmin +43200 -print, same tree', `${s(find.seconds)}, peak ${mb(find.peakMb)}`, '');
    add('  run_rules / find', `${(bridge.seconds / find.seconds).toFixed(1)}×`, '');
    add(`quillmere-bridge run_rules_measured, whole process (${count(bigCount)}; what Run now calls)`,
        `${s(measured.seconds)}, peak ${mb(measured.peakMb)}`, '');
    add('  run_rules_measured / run_rules', `${(measured.seconds / bridge.seconds).toFixed(2)}×`, '');
    if (world.problems.length) add('Protocol problems', world.problems.join('; '), 'none');
  } finally {
    if (browser) await browser.close();
    world.remove();
  }

  const head = ['Figure', 'Measured', 'Target'];
  const widths = head.map((_, c) => Math.max(...[head].concat(rows).map((r) => r[c].length)));
  const line = (r) => `| ${r.map((cell, c) => cell.padEnd(widths[c])).join(' | ')} |`;
  process.stdout.write([line(head), line(widths.map((w) => '-'.repeat(w)))].concat(rows.map(line)).join('\n') + '\n');
}

main().catch((e) => {
  process.stderr.write(`page_bench: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
