// Finding one entry among many results: the filter box narrows the table by
// name or path as the user types, small and capital letters and accents
// alike, says how many it shows of how many, and Select all then takes only
// those. Ctrl+F puts the keyboard in it.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const {usePage, visible, textOf, eventually} = require('./harness');

const COUNT = 5000;

// COUNT old files in folders of 500, and two that the test looks for.
function manyFiles(world) {
  const big = world.folder('Big');
  for (let i = 0; i < COUNT; i++) {
    world.file(`Big/part-${Math.floor(i / 500)}/file-${String(i).padStart(4, '0')}.log`, {ageDays: 40});
  }
  world.file('Big/Résumé final.pdf', {ageDays: 40});
  world.file('Big/part-3/resume-draft.log', {ageDays: 40});
  return {folders: [{path: big, rules: ['Old']}], currentFolderPath: big,
          rules: [{name: 'Old', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'}]};
}

// The names of the rows the table holds now.
function namesHeld(table) {
  return table.locator('tbody tr:not([aria-hidden])').evaluateAll(
      (rows) => rows.map((r) => r.querySelector('.col-name').getAttribute('aria-label')));
}

describe('the filter over results', () => {
  const t = usePage({state: manyFiles});

  it(`finds one entry among ${COUNT.toLocaleString('en-US')} as the user types, and shows them all again`,
     async () => {
       const {page} = t;
       await page.getByRole('button', {name: 'Run now', exact: true}).click();
       const table = page.getByRole('table', {name: 'Results of the run'});
       await visible(table);
       const box = page.getByRole('searchbox', {name: 'Filter by name or path'});
       await box.pressSequentially('RÉSUMÉ F', {delay: 20});
       await eventually(async () => assert.deepEqual(await namesHeld(table), ['Résumé final.pdf']));
       const count = page.locator('[data-filter-count]');
       assert.equal(await textOf(count), '1 of 5,002');
       // The caret stays in the box while the table changes under it.
       assert.equal(await box.evaluate((e) => e === document.activeElement && e.selectionStart), 8);
       await box.fill('resume');
       await eventually(async () => assert.deepEqual(await namesHeld(table), ['part-3/resume-draft.log', 'Résumé final.pdf']));
       await box.fill('part-3/');
       await eventually(async () => assert.equal(await textOf(count), '501 of 5,002'));
       await box.fill('no such name');
       assert.equal(await textOf(page.getByText('No name or path holds “no such name”.')),
                    'No name or path holds “no such name”.');
       assert.equal(await page.getByText('Nothing matched.').count(), 0);
       await box.fill('');
       await visible(table);
       assert.equal(await table.getAttribute('aria-rowcount'), String(COUNT + 2 + 1));
       assert.equal(await count.isVisible(), false);
     });

  it('lets Select all take only what the filter shows', async () => {
    const {page} = t;
    await page.getByRole('button', {name: 'Run now', exact: true}).click();
    await visible(page.getByRole('table', {name: 'Results of the run'}));
    await page.getByRole('searchbox', {name: 'Filter by name or path'}).fill('resume');
    await eventually(async () => assert.equal(await textOf(page.locator('[data-filter-count]')), '2 of 5,002'));
    await page.getByRole('button', {name: 'Select all'}).click();
    await visible(page.getByRole('button', {name: /selected \(2\)…$/}));
  });

  it('takes the keyboard with Ctrl+F', async () => {
    const {page} = t;
    await page.getByRole('button', {name: 'Run now', exact: true}).click();
    await visible(page.getByRole('table', {name: 'Results of the run'}));
    await page.keyboard.press('Control+f');
    await eventually(async () => assert.equal(
        await page.evaluate(() => document.activeElement && document.activeElement.getAttribute('type')), 'search'));
    await page.keyboard.type('file-0042');
    await eventually(async () => assert.equal(await textOf(page.locator('[data-filter-count]')), '1 of 5,002'));
  });
});
