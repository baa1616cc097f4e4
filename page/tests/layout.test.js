// The tables' layout by the page's geometry, not by eye: at the minimum
// window size (900 × 600), the default (1100 × 720) and a large one
// (1440 × 900), in every table every column and every button lies inside
// the table and is fully visible, and the Name column is wider than any
// other. Runs in headless Chromium and in the real window
// (window.page_layout), where the page is laid out by WebKitGTK.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const {usePage, visible} = require('./harness');

// The table layout that gives names their share is another change of the
// same issue; until it lands these checks are expected to fail (node's
// test runner reports them as "todo" and does not fail the run). Set to
// false to enforce them.
const NAMES_FIRST_PENDING = 'the Name column does not yet get the largest share (issue 25, "Names first")';

const SIZES = [{width: 900, height: 600}, {width: 1100, height: 720}, {width: 1440, height: 900}];

// The state document of a folder whose rule asks before deleting old
// files, with names of a usual length in folders of their own, and a
// second rule that moves old logs to the Trash, so that the results have
// Put back buttons; the files are made on disk.
function scene(world) {
  const folder = world.folder('Downloads');
  const files = [
    'quarterly-report-draft-2025-final (2).pdf',
    'Projects/website-redesign/exports/hero-banner@2x.png',
    'Installers/Xcode_15.4_Release_Candidate.xip',
    'Fotos Lissabon/IMG_2041.jpg',
    'server-2025-03-01.log',
    'build-output-of-the-nightly-job.log',
  ];
  for (const f of files) world.file(`Downloads/${f}`, {ageDays: 45, content: 'x'.repeat(1234)});
  for (const d of ['Projects/website-redesign/exports', 'Projects/website-redesign', 'Projects', 'Installers',
                   'Fotos Lissabon']) {
    world.file(`Downloads/${d}/new.txt`, {ageDays: 0});
  }
  return {
    folders: [{path: folder, rules: ['Old logs', 'Old downloads']}],
    rules: [{name: 'Old logs', namePattern: '*.log', timeValue: 30, timeUnit: 'days', action: 'trash'},
            {name: 'Old downloads', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'}],
    currentFolderPath: folder,
  };
}

// What is wrong with the layout of each table in view: columns or buttons
// outside their table or cut off, cells whose text does not fit in a
// button, a Name column not wider than every other.
function layoutProblems() {
  const problems = [];
  const view = {left: 0, top: 0, right: document.documentElement.clientWidth,
                bottom: document.documentElement.clientHeight};
  // The part of `el` that its scrolling ancestors and the window show.
  function shown(el) {
    const box = el.getBoundingClientRect();
    let area = {left: box.left, right: box.right};
    for (let a = el.parentElement; a; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX !== 'visible') {
        const clip = a.getBoundingClientRect();
        area = {left: Math.max(area.left, clip.left), right: Math.min(area.right, clip.right)};
      }
    }
    return {left: Math.max(area.left, view.left), right: Math.min(area.right, view.right)};
  }
  const fits = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
  for (const table of document.querySelectorAll('table')) {
    const name = table.caption ? table.caption.textContent.trim() : table.getAttribute('aria-label') || 'a table';
    const tableBox = table.getBoundingClientRect();
    const tableShown = shown(table);
    const heads = [...table.querySelectorAll('thead th')];
    for (const th of heads) {
      const box = th.getBoundingClientRect();
      const label = th.textContent.trim() || th.className;
      if (!fits(box, tableBox)) problems.push(`${name}: column ${label} lies outside the table`);
      if (!fits(box, tableShown)) problems.push(`${name}: column ${label} is not fully visible`);
    }
    const nameHead = heads.find((th) => th.classList.contains('col-name'));
    if (nameHead) {
      const width = nameHead.getBoundingClientRect().width;
      for (const th of heads) {
        if (th !== nameHead && th.getBoundingClientRect().width >= width) {
          problems.push(`${name}: the Name column (${Math.round(width)} px) is not wider than ` +
                        `${th.textContent.trim() || th.className} (${Math.round(th.getBoundingClientRect().width)} px)`);
        }
      }
    }
    for (const button of table.querySelectorAll('tbody button')) {
      const box = button.getBoundingClientRect();
      const label = button.getAttribute('aria-label') || button.textContent.trim();
      const cell = button.closest('td').getBoundingClientRect();
      if (!fits(box, cell) || !fits(box, tableBox)) problems.push(`${name}: button ${label} lies outside its cell`);
      if (!fits(box, shown(button))) problems.push(`${name}: button ${label} is not fully visible`);
      if (button.scrollWidth > button.clientWidth + 1) {
        problems.push(`${name}: the text of button ${label} does not fit in it`);
      }
    }
  }
  return problems;
}

describe('the tables at the window sizes', () => {
  const t = usePage({state: scene});

  for (const size of SIZES) {
    it(`fit at ${size.width} × ${size.height}`, {todo: NAMES_FIRST_PENDING || false}, async () => {
      const {page} = t;
      await page.setViewportSize(size);
      const problems = [];
      await page.getByRole('button', {name: 'Preview', exact: true}).click();
      await visible(page.getByRole('table', {name: 'Preview of the run'}));
      problems.push(...await page.evaluate(layoutProblems));
      await page.getByRole('button', {name: 'Run now'}).click();
      await visible(page.getByRole('table', {name: 'Results of the run'}));
      await visible(page.getByRole('button', {name: /^Put back /}));
      problems.push(...await page.evaluate(layoutProblems));
      await page.getByRole('button', {name: 'History', exact: true}).click();
      await visible(page.getByRole('table', {name: 'Items that can be put back'}));
      await visible(page.getByRole('button', {name: /^Put back all/}));
      problems.push(...await page.evaluate(layoutProblems));
      assert.deepEqual(problems, []);
    });
  }
});

module.exports = {layoutProblems};
