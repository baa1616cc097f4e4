// How the window behaves: panes that scroll on their own, the keyboard
// focus after each action, the order of names, and the last run kept over
// a reload.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const {usePage, visible, hidden, eventually, writeRule, addFolder, choosePermanentDeletion} = require('./harness');

// A folder of `count` old temporary files and a rule that holds them for
// confirmation, ticked for it.
function manyPending(count) {
  return (world) => {
    for (let i = 1; i <= count; i++) world.file(`Scratch/file ${i}.tmp`, {ageDays: 10});
    return {
      folders: [{path: world.folder('Scratch'), rules: ['Temporary files']}],
      rules: [{name: 'Temporary files', namePattern: '*.tmp', action: 'confirm_delete'}],
      currentFolderPath: world.folder('Scratch'),
      latestResults: [],
    };
  };
}

async function runNow(page) {
  await page.getByRole('button', {name: 'Run now'}).click();
  const table = page.getByRole('table', {name: 'Results of the run'});
  await visible(table);
  return table;
}

function activeKey(page) {
  return page.evaluate(() => (document.activeElement.dataset ? document.activeElement.dataset.key || null : null) ||
                             document.activeElement.tagName);
}

describe('the window frame', () => {
  const t = usePage({state: manyPending(60)});

  it('never scrolls as a whole; its panes scroll instead', async () => {
    const {page} = t;
    const table = await runNow(page);
    const rows = table.locator('tbody tr');
    // Again if the table draws its rows anew meanwhile.
    await eventually(() => rows.last().scrollIntoViewIfNeeded({timeout: 5000}));
    await page.mouse.move(700, 400);
    await page.mouse.wheel(0, 3000);
    const sizes = await page.evaluate(() => ({
      document: document.documentElement.scrollHeight,
      window: window.innerHeight,
      scrolled: document.scrollingElement.scrollTop + window.scrollY,
      pane: document.querySelector('.main-scroll').scrollTop,
    }));
    assert.equal(sizes.document, sizes.window, JSON.stringify(sizes));
    assert.equal(sizes.scrolled, 0, JSON.stringify(sizes));
    assert.ok(sizes.pane > 0, JSON.stringify(sizes));
  });

  it('keeps the table where it was scrolled when all entries are selected', async () => {
    const {page} = t;
    await runNow(page);
    const wrap = page.locator('.table-wrap');
    await wrap.evaluate((e) => {
      e.scrollTop = 300;
    });
    await page.getByRole('button', {name: 'Select all'}).click();
    await visible(page.getByRole('button', {name: 'Delete selected (60)…'}));
    assert.equal(await wrap.evaluate((e) => e.scrollTop), 300);
  });

  it('lists the entries to confirm in the table’s order, numbers counted as numbers', async () => {
    const {page} = t;
    const table = await runNow(page);
    const names = await table.locator('tbody .col-name').allTextContents();
    assert.deepEqual(names.slice(0, 4), ['file 1.tmp', 'file 2.tmp', 'file 3.tmp', 'file 4.tmp']);
    for (const n of [10, 9, 2]) await table.getByRole('checkbox', {name: `Select file ${n}.tmp`}).check();
    await page.getByRole('button', {name: 'Delete selected (3)…'}).click();
    await choosePermanentDeletion(page);
    const dialog = page.getByRole('dialog', {name: 'Delete 3 entries permanently?'});
    await visible(dialog);
    assert.deepEqual(await dialog.getByRole('listitem').allInnerTexts(), ['file 2.tmp', 'file 9.tmp', 'file 10.tmp']);
    await dialog.getByRole('button', {name: 'Cancel'}).click();
  });

  it('shows the results of the last run again after a reload', async () => {
    const {page, world} = t;
    const table = await runNow(page);
    await table.getByRole('checkbox', {name: 'Select file 7.tmp'}).check();
    await page.getByRole('button', {name: 'Delete selected (1)…'}).click();
    await choosePermanentDeletion(page);
    await page.getByRole('dialog').getByRole('button', {name: 'Delete 1 entry'}).click();
    await visible(table.getByRole('row', {name: /file 7\.tmp/}).getByText('Deleted'));

    await page.reload();
    const again = page.getByRole('table', {name: 'Results of the run'});
    await visible(again);
    assert.equal(await again.locator('tbody tr').count(), 60);
    await visible(again.getByRole('row', {name: /file 7\.tmp/}).getByText('Deleted'));
    assert.equal(world.callsOf('run_rules_table').length, 1);
  });
});

describe('keyboard focus', () => {
  const t = usePage();

  it('stays where the user works after adding a folder, saving a rule, ticking it and running', async () => {
    const {page, world} = t;
    world.file('Music/old.mp3', {ageDays: 400});
    await visible(page.getByRole('heading', {name: 'Keep your folders tidy'}));
    await page.getByRole('button', {name: 'Add folder', exact: true}).focus();
    world.chooseFolder(world.folder('Music'));
    await page.keyboard.press('Enter');
    await visible(page.getByRole('heading', {level: 1, name: 'Music'}));
    await eventually(async () => assert.equal(await activeKey(page), 'folder-heading'));

    await page.getByRole('button', {name: 'Add rule', exact: true}).focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', {name: 'New rule'});
    await dialog.getByLabel('Name', {exact: true}).fill('Everything');
    await page.keyboard.press('Enter');
    await hidden(dialog);
    // Offered ticked for the folder, and the focus is on that tick.
    await eventually(async () => assert.equal(await activeKey(page), 'assign:Everything'));
    assert.equal(await page.getByRole('checkbox', {name: 'Everything'}).isChecked(), true);

    await page.keyboard.press('Space');
    await eventually(() => assert.deepEqual(world.readState().folders[0].rules, []));
    await eventually(async () => assert.equal(await activeKey(page), 'assign:Everything'));
    await page.keyboard.press('Space');
    await eventually(() => assert.deepEqual(world.readState().folders[0].rules, ['Everything']));
    await eventually(async () => assert.equal(await activeKey(page), 'assign:Everything'));

    await page.getByRole('button', {name: 'Run now'}).focus();
    await page.keyboard.press('Enter');
    await visible(page.getByRole('table', {name: 'Results of the run'}));
    await eventually(async () => assert.equal(await activeKey(page), 'run'));
  });

  it('shows "Remove rule…" only for a rule that exists', async () => {
    const {page, world} = t;
    await addFolder(page, world, world.folder('Music'));
    await page.getByRole('button', {name: 'Add rule', exact: true}).click();
    const dialog = page.getByRole('dialog', {name: 'New rule'});
    await visible(dialog);
    assert.equal(await dialog.getByRole('button', {name: 'Remove rule…'}).isVisible(), false);
    await writeRule(page, {name: 'Old', age: '3'}, false);
    await hidden(dialog);
    await page.getByRole('button', {name: 'Edit rule “Old”'}).click();
    await visible(page.getByRole('dialog', {name: 'Edit rule “Old”'}).getByRole('button', {name: 'Remove rule…'}));
  });
});
