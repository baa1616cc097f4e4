// The window test's page script: drives the page bridge through the real
// window and tries to leave for a web address. Its findings go into the state
// file with save_state. The test fills in @PORT@.
'use strict';
const pending = new Map();
let nextId = 1;
let parts = [];
window.quillmereBridge = {
  receivePart(text) {
    parts.push(text);
  },
  receive(head, text) {
    const whole = parts.join('') + text;
    parts = [];
    const settle = pending.get(head.id);
    pending.delete(head.id);
    if (settle) settle({ok: head.ok, value: head.json ? JSON.parse(whole) : whole});
  },
};
function call(method, ...params) {
  return new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    const text = JSON.stringify({id, method, params}).replace(
        /[\u007f-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
    window.quillmereHost.postMessage(text);
  });
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const clicked = new Set();
let allClicked;
const bothClicked = new Promise((resolve) => { allClicked = resolve; });
for (const id of ['web-link', 'new-window-link']) {
  document.getElementById(id).addEventListener('click', () => {
    clicked.add(id);
    if (clicked.size === 2) allClicked();
  });
}
const show = (text) => { document.getElementById('status').textContent = text; };

async function main() {
  const text = 'Gr\u00fc\u00dfe \u{1D11E} <\/script> & \u2028 "quoted" \\ \u00e9t\u00e9';
  const report = {storedBefore: localStorage.getItem('probe')};
  localStorage.setItem('probe', 'kept');

  // Calls made at once are answered in the order they were made.
  const document1 = {folders: [], rules: [], latestResults: [], note: 'first'};
  const document2 = {folders: [], rules: [], latestResults: [], note: text};
  const first = call('save_state', JSON.stringify(document1));
  const second = call('save_state', JSON.stringify(document2));
  const loaded = call('load_state');
  report.saves = [await first, await second];
  report.loaded = await loaded;
  report.unknown = await call('no_such_operation');
  report.wrongArgument = await call('run_rules', null, '[]');

  // The web view stays on this page, whether the script or the user leaves
  // for the web; the links the user follows go to the system browser.
  show('navigating');
  location.href = 'http://127.0.0.1:@PORT@/navigate';
  await sleep(1000);
  show('waiting for the clicks');
  await bothClicked;
  await sleep(1000);
  report.stillHere = location.href;

  // The folder dialog, answered by the test.
  show('choosing');
  report.chosen = await call('select_folder');

  report.done = true;
  report.saved = await call('save_state', JSON.stringify(report));
  show('done');
}
main().catch((error) => show('failed: ' + error));
