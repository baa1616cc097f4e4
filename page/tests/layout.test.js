// The layout at the window's sizes, checked by geometry (layout.js): every
// table shows its columns whole, the Name column widest, every button whole,
// and nothing lies over a control. Written once: it runs in headless
// Chromium with the other page tests and in the real window
// (window.page_layout), where WebKitGTK lays the page out. Nothing here
// fakes a call; the failure it shows is a real one.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {describe, it} = require('node:test');
const {usePage, visible} = require('./harness');
const {layoutScript, columnWidths} = require('./layout');

const SIZES = [{width: 900, height: 600}, {width: 1100, height: 720}, {width: 1440, height: 900}];

// Downloads with entries of every kind a table shows: nested names, long
// names, a folder, entries moved to the Trash, pending, listed and kept
// ones; a background report that waits with a failed entry; and a history
// of more runs and items than a page of the History view holds.
function scene(world) {
  const downloads = world.folder('Downloads');
  const files = [
    'project-x/build/cache/file-034.log', 'file-034.log', 'project-x/file-034.log',
    'a-very-long-name-of-a-disk-image-from-a-vendor-who-likes-long-names-2024-edition.dmg',
    'Xcode_15.4.dmg', 'scratch.tmp', 'notes.txt', 'tax-return-2024.pdf', 'تقرير-سنوي.docx',
  ];
  for (const f of files) world.file(`Downloads/${f}`, {ageDays: 40, content: 'x'.repeat(1200)});
  world.file('Downloads/Fotos Lissabon/IMG_2041.jpg', {ageDays: 90});
  world.age('Downloads/Fotos Lissabon', 90);
  const trash = `${world.home}/.local/share/Trash`;
  world.writeHistory(Array.from({length: 120}, (_, i) => ({
    time: new Date(Date.UTC(2025, 4, 1) + i * 3600000).toISOString().slice(0, 19) + 'Z', folder: downloads,
    path: `${downloads}/project-${i % 7}/build/cache/log-file-with-a-long-name-${i}.log`, rule: 'Old logs',
    outcome: 'trashed', size: 1234567, run: `r${i}`,
    trash: {files: `${trash}/files/log-${i}.log`, info: `${trash}/info/log-${i}.log.trashinfo`}})));
  const rec = (name, status, rule = 'Old installers', action = 'confirm_delete') =>
    ({path: `${downloads}/${name}`, name, type: 'file', rule, action, status});
  return {
    folders: [{path: downloads, rules: ['Keep tax papers', 'Old logs', 'Old installers', 'Everything old'],
               backgroundActive: true, lastRun: '2025-06-12 09:30:00'}],
    rules: [
      {name: 'Keep tax papers', namePattern: 'tax-*', action: 'keep'},
      {name: 'Old logs', namePattern: '*.log', timeValue: 30, timeUnit: 'days', action: 'trash'},
      {name: 'Old installers', namePattern: '*.dmg', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'},
      {name: 'Everything old', timeValue: 4, timeUnit: 'weeks', action: 'list'},
    ],
    currentFolderPath: downloads,
    latestResults: [{
      folderPath: downloads, shown: false, timestamp: '2025-06-12 09:30:02',
      results: [rec('Xcode_15.4.dmg', 'pending'), rec('old-installer-with-a-long-name-from-2023.pkg', 'failed')],
    }],
  };
}

describe('the layout at the window’s sizes', () => {
  const t = usePage({state: scene});

  for (const size of SIZES) {
    it(`shows every table whole with the Name column widest at ${size.width} × ${size.height}`, async () => {
      const {page, world} = t;
      await page.setViewportSize(size);
      await page.getByRole('button', {name: 'Run now'}).click();
      const results = page.getByRole('table', {name: 'Results of the run'});
      await visible(results);
      await page.getByRole('button', {name: 'Preview', exact: true}).click();
      await visible(page.getByRole('table', {name: 'Preview of the run'}));
      await results.getByRole('checkbox', {name: /^Select a-very-long/}).check();
      await page.getByRole('region', {name: 'Results', exact: true}).getByRole('button', {name: /^Delete selected/}).click();
      await page.getByRole('dialog').getByRole('button', {name: 'Move 1 entry to Trash'}).click();
      await visible(results.getByRole('button', {name: /^Put back a-very-long/}));
      await page.getByRole('button', {name: /^Report of/}).click();
      await visible(page.getByRole('table', {name: /^Report of/}));
      // A message with the system's words open beneath it: the items went
      // from the Trash behind the window's back, so putting one back fails.
      for (const item of fs.readdirSync(world.trashFiles)) {
        fs.rmSync(path.join(world.trashFiles, item), {recursive: true});
      }
      await results.getByRole('button', {name: 'Put back file-034.log'}).click();
      await page.locator('#messages').getByRole('button', {name: 'Details'}).click();
      await visible(page.locator('#messages code'));

      // The widths, for the record (the test prints them).
      const widths = {};
      const measure = async (captions) => {
        for (const caption of captions) {
          widths[caption] = await page.evaluate(`(${columnWidths})(document, ${JSON.stringify(caption)})`);
        }
      };
      await measure(['Results of the run', 'Preview of the run', 'Entries waiting for you']);
      assert.deepEqual(await page.evaluate(layoutScript()), [], `the folder view at ${size.width}`);

      await page.getByRole('button', {name: 'History', exact: true}).click();
      await visible(page.getByRole('table', {name: 'Items that can be put back'}));
      await visible(page.getByRole('button', {name: 'Older runs'}));
      assert.deepEqual(await page.evaluate(layoutScript()), [], `the History view at ${size.width}`);
      await measure(['Space freed by each run', 'Items that can be put back']);
      console.log(`${size.width} × ${size.height}: ${JSON.stringify(widths)}`);
    });
  }

  it('draws a right-to-left name in one piece, and brings the results into view', async () => {
    const {page} = t;
    await page.setViewportSize(SIZES[0]);
    await page.getByRole('button', {name: 'Run now'}).click();
    const results = page.getByRole('table', {name: 'Results of the run'});
    await visible(results);
    // Run now brought the card into view: its top lies in the pane.
    const [card, pane] = await page.evaluate(() => [
      document.querySelector('[data-card^="run:"]').getBoundingClientRect().top,
      document.querySelector('.main-scroll').getBoundingClientRect()].map((r) => (typeof r === 'number' ? r :
      {top: r.top, bottom: r.bottom})));
    assert.ok(card >= pane.top - 1 && card < pane.bottom - 100, `the results' top ${card} in the pane ${JSON.stringify(pane)}`);
    // The name is one run of text: one text node, its glyphs on one line
    // side by side, as wide together as the run they make.
    const name = 'تقرير-سنوي.docx';
    const shape = await page.evaluate((wanted) => {
      const cell = [...document.querySelectorAll('td.col-name')].find((td) => td.getAttribute('aria-label') === wanted);
      const texts = [];
      const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      while (walk.nextNode()) texts.push(walk.currentNode);
      const range = document.createRange();
      range.selectNodeContents(cell);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      const left = Math.min(...rects.map((r) => r.left));
      const right = Math.max(...rects.map((r) => r.right));
      const cellBox = cell.getBoundingClientRect();
      // On one line: every piece of it shares a band of the line's height.
      const oneLine = Math.min(...rects.map((r) => r.bottom)) > Math.max(...rects.map((r) => r.top));
      return {texts: texts.map((n) => n.data), oneLine,
              span: right - left, inCell: left >= cellBox.left - 1 && right <= cellBox.right + 1};
    }, name);
    assert.deepEqual(shape.texts, [name]);
    assert.equal(shape.oneLine, true, 'one line');
    assert.ok(shape.inCell, 'inside its cell');
    assert.ok(shape.span > 40, `drawn (${shape.span}px)`);
  });

  it('keeps the keyboard in the table after Put back with the keyboard', async () => {
    const {page} = t;
    await page.getByRole('button', {name: 'Run now'}).click();
    const results = page.getByRole('table', {name: 'Results of the run'});
    const button = results.getByRole('button', {name: 'Put back file-034.log'});
    await visible(button);
    await button.focus();
    await page.keyboard.press('Enter');
    let focused = null;
    for (let i = 0; i < 200; i++) {
      focused = await page.evaluate(() => {
        const e = document.activeElement;
        return e && e !== document.body ? e.getAttribute('aria-label') || e.textContent.trim() : null;
      });
      if (focused && focused !== 'Put back file-034.log') break;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.match(String(focused), /^Put back /, 'the Put back of another row has the focus');
  });
});
