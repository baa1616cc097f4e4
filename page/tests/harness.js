// Browser test harness: Debian's chromium driven by playwright-core, the page
// loaded from its files, and its bridge calls forwarded to the real back end,
// quillmere-bridge, with HOME (and the XDG base directories) in a temporary
// folder and stand-in `open`, `launchctl` and `systemctl` first on PATH. The
// folder dialog is answered by the test.
//
// With QUILLMERE_WINDOW naming the program (a development build), usePage
// drives the page in the real window instead (window_host.js), answered by
// the program itself: the same tests, as long as they fake no call.
'use strict';

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const {pathToFileURL} = require('node:url');
const {before, after, beforeEach, afterEach} = require('node:test');
const {chromium} = require('playwright-core');

const PAGE_URL = pathToFileURL(path.join(__dirname, '..', 'index.html')).href;
const BRIDGE = path.resolve(process.env.QUILLMERE_BRIDGE ||
                            path.join(__dirname, '..', '..', 'build', 'quillmere-bridge'));
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const WINDOW_PROGRAM = process.env.QUILLMERE_WINDOW ? path.resolve(process.env.QUILLMERE_WINDOW) : null;
// Where quillmere-bridge keeps the state file below the home folder: the
// XDG data folder on Linux, ~/Library on macOS.
const STATE_RELATIVE = process.platform === 'darwin' ?
    path.join('Library', 'Application Support', 'Quillmere', 'app_state.json') :
    path.join('.local', 'share', 'Quillmere', 'app_state.json');
const DAY_MS = 24 * 60 * 60 * 1000;
// Arguments longer than this go to quillmere-bridge through @FILE.
const INLINE_ARG_LIMIT = 4000;

// The ordinary user the back end runs as when the tests run as root ("nobody").
const NOBODY = 65534;

// Gives `dir` and what it holds (links themselves) to NOBODY.
function giveToNobody(dir) {
  fs.lchownSync(dir, NOBODY, NOBODY);
  for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) giveToNobody(p);
    else fs.lchownSync(p, NOBODY, NOBODY);
  }
}

function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    // Playwright adds its own --headless; ours keep the browser off the network.
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

function writeScript(file, text) {
  fs.writeFileSync(file, text, {mode: 0o755});
}

function shellQuote(text) {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

// One test's world: a temporary HOME, stand-in commands, folders on disk, and
// the host that answers the page's bridge calls.
class World {
  // `platform`: app_info answers this platform instead of the one the tests
  // run on, for the macOS-only parts of the page. `backgroundAgent`: app_info
  // answers this registration of the background agent, as the window would
  // (quillmere-bridge registers none).
  // `inWindow`: the real window answers the page, so no call can be faked.
  // `ordinaryUser`: the back end (quillmere-bridge, or the window's
  // program) runs as an ordinary user, "nobody" when the tests run as root,
  // who owns the world's folder: permissions apply as they do to a user.
  constructor({fda = true, platform = null, backgroundAgent = null, inWindow = false, ordinaryUser = false} = {}) {
    this.root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-page-')));
    this.home = path.join(this.root, 'home');
    this.bin = path.join(this.root, 'bin');
    this.disk = path.join(this.root, 'disk');
    this.argDir = path.join(this.root, 'args');
    this.openLog = path.join(this.root, 'open-calls.txt');
    this.launchctlLog = path.join(this.root, 'launchctl-calls.txt');
    for (const dir of [this.home, this.bin, this.disk, this.argDir]) fs.mkdirSync(dir, {recursive: true});
    if (fda) fs.mkdirSync(path.join(this.home, 'Library', 'Safari'), {recursive: true});
    writeScript(path.join(this.bin, 'open'),
                `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> ${shellQuote(this.openLog)}; done\n`);
    writeScript(path.join(this.bin, 'launchctl'),
                `#!/bin/sh\nprintf '%s\\n' "$*" >> ${shellQuote(this.launchctlLog)}\n`);
    fs.symlinkSync('launchctl', path.join(this.bin, 'systemctl'));
    this.calls = [];          // {method, params, ok, value}
    this.output = [];         // lines quillmere-bridge printed on standard output
    this.problems = [];       // protocol faults: the test fails on any
    this.folderChoices = [];  // answers for select_folder, in order
    this.fakes = new Map();   // method -> function(params) answering [ok, value]
    this.queue = Promise.resolve();
    this.argCount = 0;
    this.inWindow = inWindow;
    // The command (and its first arguments) that runs the back end as the
    // ordinary user, when the tests run as root.
    this.asUser = ordinaryUser && process.getuid() === 0 ?
        ['setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups'] : [];
    if (this.asUser.length) giveToNobody(this.root);
    if (platform || backgroundAgent) {
      this.fakeable('app_info');
      this.fakes.set('app_info', async (params) => {
        const [ok, value] = await this.runBridge('app_info', params);
        const changed = Object.assign({}, platform ? {platform} : {}, backgroundAgent ? {backgroundAgent} : {});
        return [ok, ok ? Object.assign({}, value, changed) : value];
      });
    }
  }

  get stateFile() {
    return path.join(this.home, STATE_RELATIVE);
  }

  get historyFile() {
    return path.join(path.dirname(this.stateFile), 'history.jsonl');
  }

  // The home Trash's folder of items.
  get trashFiles() {
    return path.join(this.home, '.local', 'share', 'Trash', 'files');
  }

  // The names of the items in the home Trash.
  trashed() {
    return fs.existsSync(this.trashFiles) ? fs.readdirSync(this.trashFiles).sort() : [];
  }

  // Writes the history file: one line per entry, as the back end appends them.
  writeHistory(entries) {
    fs.mkdirSync(path.dirname(this.historyFile), {recursive: true});
    fs.writeFileSync(this.historyFile, entries.map((e) => JSON.stringify(e) + '\n').join(''));
    if (this.asUser.length) giveToNobody(this.home);
  }

  // Makes a folder under the world's disk and returns its absolute path.
  folder(relative) {
    const p = path.join(this.disk, relative);
    fs.mkdirSync(p, {recursive: true});
    return p;
  }

  // Makes the folder `relative` (with what it holds) one that no ordinary
  // user may list or enter (mode 000); for a world of an ordinary user.
  lock(relative) {
    if (!this.asUser.length && process.getuid() === 0) throw new Error('lock() needs a world of an ordinary user');
    fs.chmodSync(path.join(this.disk, relative), 0o000);
  }

  // Writes a file (its folder made as needed) and dates it `ageDays` back.
  file(relative, {ageDays = 0, content = 'x'} = {}) {
    const p = path.join(this.disk, relative);
    fs.mkdirSync(path.dirname(p), {recursive: true});
    fs.writeFileSync(p, content);
    this.age(relative, ageDays);
    return p;
  }

  age(relative, ageDays) {
    const when = new Date(Date.now() - ageDays * DAY_MS);
    fs.utimesSync(path.join(this.disk, relative), when, when);
  }

  exists(relative) {
    return fs.existsSync(path.join(this.disk, relative));
  }

  readState() {
    return JSON.parse(fs.readFileSync(this.stateFile, 'utf8'));
  }

  writeState(doc) {
    fs.mkdirSync(path.dirname(this.stateFile), {recursive: true});
    fs.writeFileSync(this.stateFile, JSON.stringify(doc, null, 4));
    if (this.asUser.length) giveToNobody(this.home);
  }

  openCalls() {
    return fs.existsSync(this.openLog) ? fs.readFileSync(this.openLog, 'utf8').split('\n').filter(Boolean) : [];
  }

  // Throws in the real window, whose calls the test does not answer.
  fakeable(method) {
    if (this.inWindow) throw new Error(`${method} cannot be faked in the real window`);
  }

  // The next select_folder call answers with this folder (null: cancelled).
  chooseFolder(folderPath) {
    this.fakeable('select_folder');
    this.folderChoices.push(folderPath);
  }

  // Answers `method` with a failed call carrying `text` instead of calling
  // the back end, for states that are hard to reach for real.
  failCalls(method, text) {
    this.fakeable(method);
    this.fakes.set(method, () => [false, text]);
  }

  // Answers `method` with `value` instead of calling the back end.
  answerCalls(method, value) {
    this.fakeable(method);
    this.fakes.set(method, () => [true, value]);
  }

  // Holds each call of `method` for `ms` before the back end answers it, so
  // a test can watch the page while the call runs.
  delayCalls(method, ms) {
    this.fakeable(method);
    this.fakes.set(method, async (params) => {
      await new Promise((r) => setTimeout(r, ms));
      return this.runBridge(method, params);
    });
  }

  // Back to the real back end for `method`.
  restoreCalls(method) {
    this.fakes.delete(method);
  }

  callsOf(method) {
    return this.calls.filter((c) => c.method === method);
  }

  // The host: one message from the page, answered as {id, ok, value, took}
  // ("took": the milliseconds the call took here), which the page receives
  // as the window hands it over (receiveAnswer). Calls run one at a time in
  // the order they came, as in the window.
  handle(text) {
    const answer = this.queue.then(() => this.answer(text));
    this.queue = answer.catch(() => {});
    return answer;
  }

  async answer(text) {
    // eslint-disable-next-line no-control-regex -- a range from NUL: whatever is past ASCII
    if (typeof text !== 'string' || /[^\x00-\x7e]/.test(text)) {
      this.problems.push(`message text is not plain ASCII: ${text}`);
    }
    let message;
    try {
      message = JSON.parse(text);
    } catch (e) {
      this.problems.push(`message is not JSON: ${text}`);
      return {id: 0, ok: false, value: 'bad message', took: 0};
    }
    const {id, method, params} = message;
    if (!Number.isInteger(id) || typeof method !== 'string' || !Array.isArray(params)) {
      this.problems.push(`message lacks id, method or params: ${text}`);
      return {id, ok: false, value: 'bad message', took: 0};
    }
    const started = process.hrtime.bigint();
    let ok;
    let value;
    if (this.fakes.has(method)) {
      [ok, value] = await this.fakes.get(method)(params);
    } else if (method === 'select_folder') {
      // quillmere-bridge has no window, so the test plays the folder dialog.
      const chosen = this.folderChoices.length ? this.folderChoices.shift() : null;
      ok = true;
      value = chosen === null ? null : {path: chosen, name: path.basename(chosen) || chosen};
    } else {
      [ok, value] = await this.runBridge(method, params);
    }
    this.calls.push({method, params, ok, value});
    return {id, ok, value, took: Number(process.hrtime.bigint() - started) / 1e6};
  }

  async runBridge(method, params) {
    const args = params.map((p) => {
      const json = JSON.stringify(p);
      if (json.length <= INLINE_ARG_LIMIT) return json;
      const file = path.join(this.argDir, `arg-${++this.argCount}.json`);
      fs.writeFileSync(file, json);
      return '@' + file;
    });
    const env = Object.assign({}, process.env, {
      HOME: this.home,
      // The state folder, the home Trash, the logs and the agent's files,
      // whatever the developer's environment says.
      XDG_DATA_HOME: path.join(this.home, '.local', 'share'),
      XDG_STATE_HOME: path.join(this.home, '.local', 'state'),
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      PATH: `${this.bin}:${process.env.PATH || '/usr/bin:/bin'}`,
      LANG: 'C.UTF-8',
    });
    const {code, stdout, stderr} = await new Promise((resolve) => {
      const [command, ...first] = this.asUser.length ? this.asUser.concat([BRIDGE]) : [BRIDGE];
      childProcess.execFile(command, [...first, method, ...args], {env, encoding: 'utf8', maxBuffer: 64 << 20},
                            (error, out, err) => resolve({
                              code: error ? (typeof error.code === 'number' ? error.code : -1) : 0,
                              stdout: out,
                              stderr: err,
                            }));
    });
    this.output.push(...stdout.split('\n').filter(Boolean));
    const last = stderr.split('\n').filter(Boolean).pop() || '';
    let reply;
    try {
      reply = JSON.parse(last);
    } catch (e) {
      reply = null;
    }
    if (code === 0 && reply && 'result' in reply) return [true, reply.result];
    if (code === 1 && reply && typeof reply.error === 'string') return [false, reply.error];
    this.problems.push(`quillmere-bridge ${method} ended with status ${code}: ${stderr.trim()}`);
    return [false, `quillmere-bridge ${method} failed (status ${code})`];
  }

  // Waits for the calls under way (a page that has just closed may have left
  // one running, which still writes in the home folder), then removes the
  // world's folder.
  async remove() {
    let waited;
    await Promise.race([this.queue, new Promise((r) => {
      waited = setTimeout(r, WAIT_MS);
    })]);
    clearTimeout(waited);
    // A locked folder is opened again first, for a test run as an ordinary user.
    const unlock = (dir) => {
      for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
        if (!entry.isDirectory()) continue;
        const p = path.join(dir, entry.name);
        if ((fs.statSync(p).mode & 0o700) !== 0o700) fs.chmodSync(p, 0o755);
        unlock(p);
      }
    };
    if (fs.existsSync(this.root)) unlock(this.root);
    fs.rmSync(this.root, {recursive: true, force: true});
  }
}

// A browser context whose host is the world that `worldNow()` answers when
// a message comes. The page's messages reach the host through a Playwright
// binding; with `transport` "http" they go over a local HTTP connection
// instead, which carries a message of a few hundred kilobytes in a
// millisecond or two where the binding takes 50 to 100 ms (the benchmark's
// choice: the window's own message handler has no such cost).
async function openContext(browser, worldNow, {colorScheme = 'light', viewport = {width: 1100, height: 720},
                                              transport = 'binding'} = {}) {
  // The page's own policy lets it connect nowhere; the HTTP transport is
  // the harness's, so the benchmark's context sets the policy aside.
  const context = await browser.newContext({viewport, colorScheme, locale: 'en-US', reducedMotion: 'reduce',
                                            bypassCSP: transport === 'http'});
  // Actions wait as long as the harness's own waits.
  context.setDefaultTimeout(WAIT_MS);
  if (transport === 'http') {
    const url = await serveHost(worldNow, context);
    // One message at a time, in the order sent, as the window takes them.
    await context.addInitScript(`(${receiveAnswer})();`);
    await context.addInitScript((hostUrl) => {
      let sent = Promise.resolve();
      window.quillmereHost = {
        postMessage(text) {
          sent = sent.then(() => fetch(hostUrl, {method: 'POST', body: text}))
                     .then((response) => response.text())
                     .then((answer) => window.__receiveAnswer(answer))
                     .catch((e) => console.error(`The harness's host did not answer: ${e}`));
        },
      };
    }, url);
  } else {
    await context.exposeFunction('__quillmereHostCall',
                                 async (text) => JSON.stringify(await worldNow().handle(text)));
    await context.addInitScript(`(${receiveAnswer})();`);
    await context.addInitScript(() => {
      window.quillmereHost = {
        postMessage(text) {
          window.__quillmereHostCall(text).then((answer) => window.__receiveAnswer(answer));
        },
      };
    });
  }
  return context;
}

// A new tab of `context`, whose faults the world that `worldNow()` answers
// notes.
async function newTab(context, worldNow) {
  const page = await context.newPage();
  page.on('pageerror', (e) => worldNow().problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') worldNow().problems.push(`console error: ${m.text()}`);
  });
  return page;
}

// Opens the page in a fresh browser context whose host is `world`.
async function openPage(browser, world, options = {}) {
  const page = await newTab(await openContext(browser, () => world, options), () => world);
  await page.goto(PAGE_URL);
  return page;
}

// In the page: hands an answer {id, ok, value, took} (as JSON text) to the
// page's bridge as the window does (main/bridge_transport.h): the head, and
// the value as text, itself when it is a string, else its JSON text.
function receiveAnswer() {
  window.__receiveAnswer = (answerText) => {
    const {id, ok, value, took} = JSON.parse(answerText);
    const json = typeof value !== 'string';
    window.quillmereBridge.receive({id, ok, took, json}, json ? JSON.stringify(value) : value);
  };
}

// Answers the page's messages to the world that `worldNow()` answers over
// HTTP on the loopback address, until `context` closes. Resolves with the
// address to post them to.
async function serveHost(worldNow, context) {
  const server = http.createServer((request, response) => {
    let text = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => {
      text += chunk;
    });
    request.on('end', async () => {
      let answer;
      try {
        answer = await worldNow().handle(text);
      } catch (e) {
        worldNow().problems.push(`the host failed: ${e && e.stack ? e.stack : e}`);
        let id = 0;
        try {
          id = JSON.parse(text).id;
        } catch (ignored) {
          // answered as call 0, which the page knows nothing of
        }
        answer = {id, ok: false, value: `The harness's host failed: ${e && e.message ? e.message : e}`, took: 0};
      }
      response.writeHead(200, {'content-type': 'application/json', 'access-control-allow-origin': '*'});
      response.end(JSON.stringify(answer));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.unref();
  context.on('close', () => server.close());
  return `http://127.0.0.1:${server.address().port}/`;
}

// In a test file (each runs in a process of its own), one browser serves all
// its blocks, closed after the file's last test; each block has a context
// of its own. Loaded by anything else, each block launches its own browser.
const fileBrowser = {shared: require.main != null && require.main.filename.endsWith('.test.js'),
                     launched: null};
if (fileBrowser.shared) {
  after(async () => {
    if (fileBrowser.launched) await (await fileBrowser.launched).close();
  });
}

// Registers hooks in the surrounding describe: a browser for the block (the
// file's), a browser context and a tab, and for each test a world and the
// page loaded anew in the tab (t.world, t.page). Starting a context or a tab
// costs more than loading the page, so the block's tests share them: after
// each test the page clears what it keeps in the context (its memory in
// local storage) and is left for a blank page, and the next test's page
// comes at the size the block asked for. Options go to World and the
// context. With QUILLMERE_WINDOW set: a virtual X server for the block, and
// for each test the real window (options.viewport its inner size).
function usePage(options = {}) {
  if (WINDOW_PROGRAM) return useWindow(options);
  const t = {browser: null, context: null, tab: null, world: null, page: null};
  const worldNow = () => t.world;
  before(async () => {
    if (!fileBrowser.shared) {
      t.browser = await launchBrowser();
    } else {
      if (!fileBrowser.launched) fileBrowser.launched = launchBrowser();
      t.browser = await fileBrowser.launched;
    }
    t.context = await openContext(t.browser, worldNow, options);
  });
  after(async () => {
    if (t.context) await t.context.close();
    if (t.browser && !fileBrowser.shared) await t.browser.close();
  });
  beforeEach(async () => {
    t.page = null;
    t.world = new World(options);
    if (options.state) t.world.writeState(options.state(t.world));
    if (!t.tab || t.tab.isClosed()) t.tab = await newTab(t.context, worldNow);
    await t.tab.setViewportSize(options.viewport || {width: 1100, height: 720});
    await t.tab.goto(PAGE_URL);
    t.page = t.tab;
  });
  afterEach(async () => {
    const {world, page} = t;
    if (page) {
      // Every page at the page's address clears the storage they share and
      // writes no more in it; then only the tab stays, blank.
      const pages = t.context.pages();
      await Promise.all(pages.filter((p) => p.url().startsWith(PAGE_URL)).map((p) => p.evaluate(() => {
        window.localStorage.clear();
        Storage.prototype.setItem = () => {};
      }).catch((e) => world.problems.push(`the page's storage could not be cleared: ${e.message}`))));
      await Promise.all(pages.filter((p) => p !== t.tab).map((p) => p.close()));
      if (!t.tab.isClosed()) await t.tab.goto('about:blank');
    }
    const problems = world ? world.problems : [];
    if (world && !process.env.QUILLMERE_KEEP_TEMP) await world.remove();
    assert.deepEqual(problems, [], 'the page and the host kept the protocol');
  });
  return t;
}

// How long a wait may take before the test fails: long enough for a machine
// busy with other work, and no cost to a test that passes. A wait for a long
// piece of work passes a multiple of it.
const WAIT_MS = 60000;

function useWindow(options) {
  const {VirtualDisplay, WindowPage} = require('./window_host');
  const t = {display: null, world: null, page: null};
  before(async () => {
    t.display = await VirtualDisplay.start();
  });
  after(async () => {
    if (t.display) await t.display.stop();
  });
  beforeEach(async () => {
    t.page = null;
    t.world = new World(Object.assign({}, options, {inWindow: true}));
    if (options.state) t.world.writeState(options.state(t.world));
    t.page = await WindowPage.open(t.world, {program: WINDOW_PROGRAM, display: t.display.display,
                                             viewport: options.viewport || {width: 1100, height: 720}});
  });
  afterEach(async () => {
    const {world, page} = t;
    if (page) await page.close();
    const problems = world ? world.problems : [];
    if (world && !process.env.QUILLMERE_KEEP_TEMP) await world.remove();
    assert.deepEqual(problems, [], 'the page and the window kept the protocol');
  });
  return t;
}

// Waits until check() stops throwing (web-first assertions for a driver
// that has none of its own).
async function eventually(check, {timeout = WAIT_MS, interval = 50} = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, interval));
    }
  }
}

async function visible(locator, timeout = WAIT_MS) {
  await locator.first().waitFor({state: 'visible', timeout});
  return locator;
}

async function hidden(locator, timeout = WAIT_MS) {
  await eventually(async () => assert.equal(await locator.count(), 0, `${locator} is gone`), {timeout});
}

async function textOf(locator) {
  await visible(locator);
  return (await locator.first().innerText()).trim();
}

// The rows of the table `tableName` as they read: each cell's text, without
// the selection column and the columns of `without` (classes: col-size...),
// a cell of two lines (rule and action, size and age, status and what goes
// with it) as its lines.
async function tableRows(page, tableName, {without = []} = {}) {
  const table = page.getByRole('table', {name: tableName});
  await visible(table);
  return table.locator('tbody tr:not(.spacer)').evaluateAll((rows, skip) => rows.map((r) => {
    const cells = [...r.querySelectorAll('td')].filter(
        (td) => !td.classList.contains('col-select') && !skip.some((c) => td.classList.contains(c)));
    return cells.flatMap((td) => {
      const lines = td.querySelectorAll(':scope > .line');
      return lines.length ? [...lines].map((l) => l.textContent.trim()) : [td.textContent.trim()];
    });
  }), without);
}

// The page regains focus, as when the user comes back to the window.
async function refocus(page) {
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
}

// Fills and saves the rule editor, opened with "Add rule" when `open`.
// `useHere` ticks or unticks "Use it for …" (left as offered when undefined).
async function writeRule(page, {name, pattern = '', age = '', unit = 'days', action = 'List only', useHere,
                                size, sizeUnit, appliesTo}, open = true) {
  if (open) await page.getByRole('button', {name: 'Add rule', exact: true}).click();
  const dialog = page.getByRole('dialog', {name: /rule/});
  await visible(dialog);
  await dialog.getByLabel('Name', {exact: true}).fill(name);
  await dialog.getByLabel('Name pattern').fill(pattern);
  await dialog.getByLabel('Minimum age').fill(age);
  await dialog.getByLabel('Age unit').selectOption(unit);
  if (size !== undefined) await dialog.getByLabel('Larger than').fill(size);
  if (sizeUnit !== undefined) await dialog.getByLabel('Size unit').selectOption(sizeUnit);
  if (appliesTo !== undefined) await dialog.getByLabel('Applies to').selectOption({label: appliesTo});
  await dialog.getByRole('radio', {name: action}).check();
  if (useHere !== undefined) await dialog.getByRole('checkbox', {name: /^Use it for/}).setChecked(useHere);
  await dialog.getByRole('button', {name: 'Save rule'}).click();
}

// In the open confirmation of pending entries, chooses to delete them for
// good rather than move them to the Trash.
async function choosePermanentDeletion(page) {
  await page.getByRole('dialog').getByRole('radio', {name: 'Delete permanently'}).check();
}

// Notes, from now on, what the results' status line says each time the
// page changes and how many rows the tables hold then. Resolves with a
// function that reads the notes: [text, rows] each, in their order.
async function noteResultsStatus(page) {
  await page.evaluate(() => {
    window.__statusSeen = [];
    new MutationObserver(() => {
      const status = document.querySelector('.results-block [role="status"]');
      const rows = document.querySelectorAll('table tbody tr:not([aria-hidden])').length;
      if (status) window.__statusSeen.push([status.textContent, rows]);
    }).observe(document.body, {subtree: true, childList: true, characterData: true});
  });
  return () => page.evaluate(() => window.__statusSeen);
}

async function addFolder(page, world, folderPath) {
  world.chooseFolder(folderPath);
  await page.getByRole('button', {name: 'Add folder', exact: true}).click();
  await visible(page.getByRole('heading', {level: 1, name: path.basename(folderPath)}));
}

module.exports = {
  WAIT_MS,
  PAGE_URL,
  BRIDGE,
  WINDOW_PROGRAM,
  World,
  launchBrowser,
  openPage,
  usePage,
  eventually,
  visible,
  hidden,
  textOf,
  tableRows,
  refocus,
  writeRule,
  choosePermanentDeletion,
  noteResultsStatus,
  addFolder,
};
