// Names outside ASCII travel through the bridge and back unchanged.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const {usePage, visible, eventually, writeRule, addFolder, choosePermanentDeletion} = require('./harness');

describe('names outside ASCII', () => {
  const t = usePage();

  it('shows folder, file and rule names as they are', async () => {
    const {page, world} = t;
    const folderName = 'Fotos – Überblick 東京 🌸';
    const folder = world.folder(folderName);
    const files = ['Übersicht.pdf', '日本語のメモ.txt', 'naïve café.pdf', 'emoji 🎉 party.pdf'];
    for (const f of files) world.file(`${folderName}/${f}`, {ageDays: 10});

    await addFolder(page, world, folder);
    await visible(page.getByRole('button', {name: new RegExp(`^${folderName}`)}));
    await visible(page.getByText(folder, {exact: true}));
    await writeRule(page, {name: 'Alte Dateien – äöü ß', pattern: '*', age: '1', action: 'Ask before deleting'});
    await page.getByRole('checkbox', {name: 'Alte Dateien – äöü ß'}).check();
    await page.getByRole('button', {name: 'Run now'}).click();

    const table = page.getByRole('table', {name: 'Results of the run'});
    await visible(table);
    const names = await table.locator('tbody .col-name').allTextContents();
    assert.deepEqual([...names].sort(), [...files].sort());
    await visible(table.getByRole('cell', {name: 'Alte Dateien – äöü ß'}).first());

    const state = world.readState();
    assert.equal(state.folders[0].path, folder);
    assert.equal(state.rules[0].name, 'Alte Dateien – äöü ß');
    assert.deepEqual(state.folders[0].rules, ['Alte Dateien – äöü ß']);

    await page.getByRole('checkbox', {name: 'Select 日本語のメモ.txt'}).check();
    await page.getByRole('button', {name: 'Delete selected (1)…'}).click();
    await choosePermanentDeletion(page);
    const dialog = page.getByRole('dialog', {name: 'Delete 1 entry permanently?'});
    await visible(dialog.getByText('日本語のメモ.txt'));
    await dialog.getByRole('button', {name: 'Delete 1 entry'}).click();
    await eventually(() => assert.equal(world.exists(`${folderName}/日本語のメモ.txt`), false));
    assert.equal(world.exists(`${folderName}/Übersicht.pdf`), true);
  });
});
