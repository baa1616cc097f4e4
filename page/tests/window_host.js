// The page in the real window: the program itself (a development build)
// under a virtual X server, driven through the window's test hook
// (main/test_driver.h) with the agent of window_agent.js in its page. A
// WindowPage answers the part of Playwright's Page and Locator that the
// page tests use, so that a test written for headless Chromium runs here
// unchanged (harness.js picks this host when QUILLMERE_WINDOW names the
// program). Clicks and key presses are real X events (xdotool) at the
// element's place; filling a field and choosing an option set the value
// and send the events, as Playwright does.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');
const {quillmereTestAgent} = require('./window_agent');
const {tapAnswers} = require('./bridge_tap');

const TIMEOUT_MS = 15000;
// Starting the program and its web process on a busy machine.
const START_TIMEOUT_MS = 60000;

function wait(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// `promise`, or a rejection with `what` after `ms`.
async function within(promise, ms, what) {
  let timer;
  try {
    return await Promise.race([promise, new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(what())), ms);
    })]);
  } finally {
    clearTimeout(timer);
  }
}

function run(command, args, env) {
  return new Promise((resolve, reject) => {
    childProcess.execFile(command, args, {env, encoding: 'utf8'}, (error, stdout, stderr) => {
      if (error) {
        reject(new Error(`${command} ${args.join(' ')}: ${stderr || error.message}`));
      } else {
        resolve(stdout);
      }
    });
  });
}

// Processes this host started and has not seen end, ended with the host
// (the program also closes its window when the host's socket goes).
const started = new Set();
process.on('exit', () => {
  for (const child of started) child.kill('SIGKILL');
});

function track(child) {
  started.add(child);
  child.once('exit', () => started.delete(child));
  return child;
}

// A virtual X server of its own, on a display it picks.
class VirtualDisplay {
  static async start() {
    const server = track(childProcess.spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp',
                                               '-noreset'],
                                            {stdio: ['ignore', 'ignore', 'pipe', 'pipe']}));
    let log = '';
    server.stderr.on('data', (chunk) => {
      log += chunk;
    });
    const display = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${log}`)), START_TIMEOUT_MS);
      server.stdio[3].on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) {
          clearTimeout(timer);
          resolve(`:${text.trim()}`);
        }
      });
      server.on('exit', (code) => reject(new Error(`Xvfb ended with status ${code}: ${log}`)));
    });
    return new VirtualDisplay(server, display);
  }

  constructor(server, display) {
    this.server = server;
    this.display = display;
  }

  async stop() {
    if (this.server.exitCode !== null) return;
    const ended = new Promise((resolve) => this.server.once('exit', resolve));
    this.server.kill('SIGTERM');
    await ended;
  }
}

// Playwright's names for keys, as X key names.
const KEYS = {Enter: 'Return', Escape: 'Escape', Tab: 'Tab', Space: 'space', Backspace: 'BackSpace',
              ArrowDown: 'Down', ArrowUp: 'Up', ArrowLeft: 'Left', ArrowRight: 'Right', Home: 'Home', End: 'End',
              PageDown: 'Next', PageUp: 'Prior', Delete: 'Delete'};

function pattern(value) {
  return value instanceof RegExp ? {source: value.source, flags: value.flags} : value;
}

class Locator {
  constructor(page, steps, describe) {
    this.page = page;
    this.steps = steps;
    this.describe = describe;
  }

  chain(step, text) {
    return new Locator(this.page, this.steps.concat(step), `${this.describe} >> ${text}`);
  }

  get query() {
    return {steps: this.steps, describe: this.describe};
  }

  getByRole(role, {name, exact, level, checked} = {}) {
    return this.chain({kind: 'role', role, name: pattern(name), exact, level, checked},
                      `role=${role}${name === undefined ? '' : `[name=${name}]`}`);
  }

  getByText(text, {exact} = {}) {
    return this.chain({kind: 'text', text: pattern(text), exact}, `text=${text}`);
  }

  getByLabel(text, {exact} = {}) {
    return this.chain({kind: 'label', text: pattern(text), exact}, `label=${text}`);
  }

  locator(css) {
    return this.chain({kind: 'css', css}, css);
  }

  filter({hasText}) {
    return this.chain({kind: 'filter', hasText: pattern(hasText)}, `filter(${hasText})`);
  }

  nth(index) {
    return this.chain({kind: 'nth', index}, `nth=${index}`);
  }

  first() {
    return this.nth(0);
  }

  last() {
    return this.nth(-1);
  }

  op(name, options) {
    return this.page.call((id) => `window.__quillmereTest.locator(${id}, ${JSON.stringify(name)}, ` +
                                  `${JSON.stringify(this.query)}, ${JSON.stringify(options || {})})`);
  }

  count() {
    return this.op('count');
  }

  async waitFor({state = 'visible', timeout = TIMEOUT_MS} = {}) {
    await this.op('waitFor', {state, timeout});
  }

  read(what, {timeout = TIMEOUT_MS, name} = {}) {
    return this.op('read', {what, name, timeout});
  }

  innerText(options) {
    return this.read('innerText', options);
  }

  textContent(options) {
    return this.read('textContent', options);
  }

  inputValue(options) {
    return this.read('inputValue', options);
  }

  getAttribute(name, options) {
    return this.read('attribute', Object.assign({}, options, {name}));
  }

  isChecked(options) {
    return this.read('checked', options);
  }

  isDisabled(options) {
    return this.read('disabled', options);
  }

  boundingBox(options) {
    return this.read('box', options);
  }

  isVisible() {
    return this.op('visible');
  }

  allInnerTexts() {
    return this.op('allInnerTexts');
  }

  allTextContents() {
    return this.op('allTextContents');
  }

  // Moves the pointer onto the element and clicks once the page has seen
  // it arrive: a tooltip the toolkit shows at the pointer would otherwise
  // take the press.
  async click({timeout = TIMEOUT_MS} = {}) {
    const {x, y, clicks, pointer} = await this.op('clickPoint', {timeout, enabled: true});
    if (pointer && pointer.x === x && pointer.y === y) await this.page.mouse.move(x + 1, y);
    await this.page.mouse.move(x, y);
    await this.page.call((id) => `window.__quillmereTest.pointerAt(${id}, ${x}, ${y}, ${timeout})`);
    await this.page.xdotool(['click', '1']);
    await this.page.call((id) => `window.__quillmereTest.clicked(${id}, ${clicks}, ${timeout})`);
  }

  async setChecked(checked, options = {}) {
    if ((await this.isChecked(options)) === checked) return;
    await this.click(options);
    const end = Date.now() + (options.timeout || TIMEOUT_MS);
    while ((await this.isChecked(options)) !== checked) {
      if (Date.now() > end) throw new Error(`${this.describe} did not become ${checked ? 'checked' : 'unchecked'}`);
      await wait(50);
    }
  }

  check(options) {
    return this.setChecked(true, options);
  }

  uncheck(options) {
    return this.setChecked(false, options);
  }

  async fill(value, {timeout = TIMEOUT_MS} = {}) {
    await this.op('fill', {value: String(value), timeout});
  }

  async selectOption(value, {timeout = TIMEOUT_MS} = {}) {
    return this.op('selectOption', {value: String(value), timeout});
  }

  async focus({timeout = TIMEOUT_MS} = {}) {
    await this.op('focus', {timeout});
  }

  async scrollIntoViewIfNeeded({timeout = TIMEOUT_MS} = {}) {
    await this.op('scrollIntoView', {timeout});
  }

  async press(key, options) {
    await this.focus(options);
    await this.page.keyboard.press(key);
  }

  evaluate(fn, arg, {timeout = TIMEOUT_MS} = {}) {
    return this.page.call((id) => `window.__quillmereTest.withElements(${id}, ${JSON.stringify(this.query)}, true, ` +
                                  `${timeout}, (${fn}), ${JSON.stringify(arg)})`);
  }

  evaluateAll(fn, arg) {
    return this.page.call((id) => `window.__quillmereTest.withElements(${id}, ${JSON.stringify(this.query)}, false, ` +
                                  `0, (${fn}), ${JSON.stringify(arg)})`);
  }
}

// The program showing its page for `world`, driven through the test hook.
class WindowPage {
  // Starts `program` on `display` with the world's HOME and stand-ins, and
  // resolves once the page has loaded. `viewport`: the window's inner size.
  // `recordCalls` false leaves world.calls empty (for large answers).
  static async open(world, {program, display, viewport, recordCalls = true, extraEnv = {}}) {
    const socketPath = path.join(world.root, 'driver.sock');
    const server = net.createServer();
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(socketPath, resolve);
    });
    const connected = new Promise((resolve) => server.once('connection', resolve));
    const env = Object.assign({}, process.env, {
      HOME: world.home,
      XDG_CONFIG_HOME: path.join(world.home, '.config'),
      XDG_DATA_HOME: path.join(world.home, '.local', 'share'),
      XDG_STATE_HOME: path.join(world.home, '.local', 'state'),
      XDG_CACHE_HOME: path.join(world.home, '.cache'),
      PATH: `${world.bin}:${process.env.PATH || '/usr/bin:/bin'}`,
      LANG: 'C.UTF-8',
      DISPLAY: display,
      // The virtual X server has no GPU: left to itself WebKitGTK would
      // composite through Mesa's software renderer, whose threads take the
      // cores the program and the tests need. It draws without compositing.
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      NO_AT_BRIDGE: '1',
      QUILLMERE_TEST_DRIVER: socketPath,
    }, extraEnv);
    delete env.DBUS_SESSION_BUS_ADDRESS;
    delete env.WAYLAND_DISPLAY;
    const log = path.join(world.root, 'program.log');
    const out = fs.openSync(log, 'w');
    // A world of an ordinary user: the program runs as that user, who may use the driver's socket.
    if (world.asUser.length) fs.chmodSync(socketPath, 0o777);
    const [command, ...first] = world.asUser.concat([program]);
    const child = track(childProcess.spawn(command, first, {env, stdio: ['ignore', out, out]}));
    fs.closeSync(out);
    const page = new WindowPage(world, child, server, log, display, recordCalls);
    try {
      const ended = page.exited.then((code) => {
        throw new Error(`the program ended with status ${code}: ${fs.readFileSync(log, 'utf8')}`);
      });
      ended.catch(() => {});
      const socket = await within(Promise.race([connected, ended]), START_TIMEOUT_MS,
                                  () => 'the program did not connect to the test driver');
      page.attach(socket);
      page.env = env;
      page.send({userScript: `(${quillmereTestAgent})(${JSON.stringify({recordCalls})}, ${tapAnswers});`});
      if (viewport) page.send({size: [viewport.width, viewport.height]});
      await page.load();
      page.window = await page.findWindow();
      if (viewport) await page.waitForViewport(viewport);
    } catch (e) {
      await page.close();
      throw e;
    }
    return page;
  }

  constructor(world, child, server, log, display, recordCalls) {
    this.world = world;
    this.child = child;
    this.server = server;
    this.log = log;
    this.display = display;
    this.recordCalls = recordCalls;
    this.socket = null;
    this.nextId = 1;
    this.waiting = new Map();
    this.loads = 0;
    this.loadWaiters = [];
    this.calls = new Map();
    this.window = null;
    this.env = null;
    this.exited = new Promise((resolve) => child.once('exit', resolve));
    const page = this;
    this.mouse = {
      async click(x, y) {
        await page.xdotool(['mousemove', '--window', page.window, String(x), String(y), 'click', '1']);
      },
      async move(x, y) {
        await page.xdotool(['mousemove', '--window', page.window, String(x), String(y)]);
      },
      async wheel(dx, dy) {
        const button = dy > 0 ? '5' : '4';
        await page.xdotool(['click', '--repeat', String(Math.max(1, Math.round(Math.abs(dy) / 100))), button]);
      },
    };
    this.keyboard = {
      async press(key) {
        await page.xdotool(['key', KEYS[key] || key]);
      },
    };
  }

  attach(socket) {
    this.socket = socket;
    const lines = readline.createInterface({input: socket, crlfDelay: Infinity});
    lines.on('line', (line) => this.heard(JSON.parse(line)));
    socket.on('error', () => {});
  }

  send(command) {
    this.socket.write(JSON.stringify(command) + '\n');
  }

  heard(message) {
    if (message.event === 'loaded') {
      this.loads += 1;
      for (const resolve of this.loadWaiters.splice(0)) resolve();
    } else if (message.event === 'problem') {
      this.world.problems.push(message.text);
    } else if (message.event === 'call') {
      const {id, method, params} = JSON.parse(message.text);
      // {"rest": id} asks for the rest of an answer: no call.
      if (method !== undefined) this.calls.set(id, {method, params});
    } else if (message.event === 'answer') {
      const {id, ok, value} = message;
      const call = this.calls.get(id);
      this.calls.delete(id);
      if (call) this.world.calls.push(Object.assign(call, {ok, value}));
    } else if (this.waiting.has(message.id)) {
      const {resolve, reject} = this.waiting.get(message.id);
      this.waiting.delete(message.id);
      if (message.ok) {
        resolve(message.value);
      } else {
        reject(new Error(message.value));
      }
    }
  }

  // Runs the script that script(id) makes, which settles call `id` through
  // the agent; resolves with its value.
  call(script) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, {resolve, reject});
      this.send({script: script(id)});
    });
  }

  async load() {
    const loaded = new Promise((resolve) => this.loadWaiters.push(resolve));
    this.send({load: true});
    await within(loaded, START_TIMEOUT_MS, () => `the page did not load: ${fs.readFileSync(this.log, 'utf8')}`);
  }

  // The program's window on the X display.
  async findWindow() {
    const end = Date.now() + START_TIMEOUT_MS;
    for (;;) {
      try {
        const found = await run('xdotool', ['search', '--onlyvisible', '--pid', String(this.child.pid),
                                            '--name', '^Quillmere$'], this.env);
        if (found.trim()) return found.trim().split('\n')[0];
      } catch (e) {
        // xdotool fails while there is no such window yet
      }
      if (Date.now() > end) throw new Error('the program showed no window titled Quillmere');
      await wait(100);
    }
  }

  async xdotool(args) {
    await run('xdotool', args, this.env);
  }

  // ---- Playwright's Page, as far as the tests use it ----------------------

  getByRole(role, options) {
    return new Locator(this, [], 'page').getByRole(role, options);
  }

  getByText(text, options) {
    return new Locator(this, [], 'page').getByText(text, options);
  }

  getByLabel(text, options) {
    return new Locator(this, [], 'page').getByLabel(text, options);
  }

  locator(css) {
    return new Locator(this, [], 'page').locator(css);
  }

  // `fn` a function of `arg`, or as in Playwright the text of an expression.
  evaluate(fn, arg) {
    const script = typeof fn === 'string' ? `() => (${fn})` : `(${fn})`;
    return this.call((id) => `window.__quillmereTest.evaluate(${id}, ${script}, ${JSON.stringify(arg)})`);
  }

  async reload() {
    // Answers to calls of the page that goes are not delivered.
    this.calls.clear();
    await this.load();
  }

  async setViewportSize(viewport) {
    this.send({size: [viewport.width, viewport.height]});
    await this.waitForViewport(viewport);
  }

  async waitForViewport({width, height}) {
    const end = Date.now() + TIMEOUT_MS;
    for (;;) {
      const size = await this.evaluate(() => [window.innerWidth, window.innerHeight]);
      if (size[0] === width && size[1] === height) return;
      if (Date.now() > end) throw new Error(`the window is ${size.join(' × ')}, not ${width} × ${height}`);
      await wait(50);
    }
  }

  viewportSize() {
    return null;
  }

  // The window's picture, as X shows it.
  async screenshot({path: file}) {
    await run('import', ['-window', this.window, file], this.env);
  }

  // Closes the window as the user would and waits for the program to end.
  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      if (this.socket) this.send({close: true});
      const ended = await within(this.exited.then(() => true), 30000, () => '').catch(() => false);
      if (!ended) {
        this.world.problems.push('the program did not end within 30 s of closing its window');
        this.child.kill('SIGKILL');
        await this.exited;
      }
    }
    if (this.socket) this.socket.destroy();
    await new Promise((resolve) => this.server.close(resolve));
    for (const {reject} of this.waiting.values()) reject(new Error('the window closed'));
    this.waiting.clear();
    if (this.child.exitCode) this.world.problems.push(`the program ended with status ${this.child.exitCode}`);
    const printed = fs.existsSync(this.log) ? fs.readFileSync(this.log, 'utf8') : '';
    for (const line of printed.split('\n')) {
      if (/^Failed to (connect|answer|reach)/.test(line)) this.world.problems.push(`the program said: ${line}`);
    }
  }

  // The process id of the page's web process (WebKitGTK's
  // WebKitWebProcess), a descendant of the program.
  webProcessId() {
    const children = new Map();
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
        const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        if (!children.has(ppid)) children.set(ppid, []);
        children.get(ppid).push(Number(entry));
      } catch (e) {
        // gone meanwhile
      }
    }
    const queue = [this.child.pid];
    while (queue.length) {
      const pid = queue.shift();
      for (const child of children.get(pid) || []) {
        try {
          if (fs.readFileSync(`/proc/${child}/comm`, 'utf8').trim().startsWith('WebKitWebProces')) return child;
        } catch (e) {
          // gone meanwhile
        }
        queue.push(child);
      }
    }
    return null;
  }
}

module.exports = {VirtualDisplay, WindowPage, Locator};
