// A folder that cannot be read says so in words, never as an empty result:
// in Preview, Run now, when it is added and in a background report. The
// back end runs as an ordinary user, for whom a folder of mode 000 cannot
// be listed.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const {usePage, visible, textOf, addFolder, WINDOW_PROGRAM} = require('./harness');

const LOCKED = /^Quillmere cannot read “Locked”: permission denied\./;

// A watched folder "Locked" (a rule that lists its old logs), and the
// subfolder "Downloads/Private" of another that cannot be read either.
function lockedWorld(world) {
  const locked = world.folder('Locked');
  world.file('Locked/a.log', {ageDays: 40});
  const downloads = world.folder('Downloads');
  world.file('Downloads/b.log', {ageDays: 40});
  world.file('Downloads/Private/c.log', {ageDays: 40});
  world.file('Downloads/Private/Deeper/d.log', {ageDays: 40});
  world.lock('Locked');
  world.lock('Downloads/Private');
  return {locked, downloads};
}

const rules = [{name: 'Logs', namePattern: '*.log', action: 'list'}];

describe('a folder that cannot be read', () => {
  const t = usePage({
    ordinaryUser: true,
    state: (world) => {
      const {locked, downloads} = lockedWorld(world);
      return {folders: [{path: locked, rules: ['Logs']}, {path: downloads, rules: ['Logs']}], rules,
              currentFolderPath: locked};
    },
  });

  for (const button of ['Preview', 'Run now']) {
    it(`says why where the results go after ${button}, never "Nothing matched"`, async () => {
      const {page} = t;
      await visible(page.getByRole('heading', {level: 1, name: 'Locked'}));
      await page.getByRole('button', {name: button, exact: true}).click();
      const said = page.getByRole('alert').filter({hasText: 'cannot read “Locked”'});
      assert.match(await textOf(said), LOCKED);
      assert.match(await textOf(said), /its permissions/);
      assert.equal(await page.getByText('Nothing matched.').count(), 0);
      assert.equal(await page.getByRole('table').count(), 0);
    });
  }

  it('counts the folders inside it could not look into, their paths behind Details', async () => {
    const {page} = t;
    await page.getByRole('button', {name: /^Downloads/}).first().click();
    await visible(page.getByRole('heading', {level: 1, name: 'Downloads'}));
    await page.getByRole('button', {name: 'Run now', exact: true}).click();
    const note = page.getByRole('status').filter({hasText: 'could not look into'});
    assert.match(await textOf(note),
                 /^Quillmere could not look into 1 folder inside “Downloads” \(permission denied\): what they hold/);
    // What could be read is listed beside it.
    await visible(page.getByRole('table', {name: 'Results of the run'}));
    await note.getByRole('button', {name: 'Details…'}).click();
    const details = page.getByRole('dialog', {name: 'Folders Quillmere could not look into'});
    assert.match(await textOf(details), /Private: opendir\(.*\/Downloads\/Private\): Permission denied/);
  });
});

describe('adding a folder that cannot be read', {skip: WINDOW_PROGRAM ? 'the folder dialog is played by the test' : false},
         () => {
           const t = usePage({ordinaryUser: true});

           it('warns at once', async () => {
             const {page, world} = t;
             const {locked} = lockedWorld(world);
             await addFolder(page, world, locked);
             assert.match(await textOf(page.getByText(/^“Locked” was added, but Quillmere cannot read it/)),
                          /permission denied\. Check that the folder is yours/);
           });
         });

describe('a background report of a folder it could not read', () => {
  const t = usePage({
    ordinaryUser: true,
    state: (world) => {
      const downloads = world.folder('Downloads');
      return {folders: [{path: downloads, rules: ['Logs']}], rules, currentFolderPath: downloads,
              latestResults: [{folderPath: downloads, results: [], shown: false, timestamp: '2026-12-18 10:30:00',
                               unreadable: [{path: `${downloads}/Private`,
                                             reason: `opendir(${downloads}/Private): Permission denied`}]}]};
    },
  });

  it('says so in its summary and when opened', async () => {
    const {page} = t;
    const report = page.getByRole('button', {name: /^Report of/});
    assert.match(await textOf(report), /Could not read 1 folder/);
    await report.click();
    assert.match(await textOf(page.getByRole('status').filter({hasText: 'could not look into'})),
                 /could not look into 1 folder inside “Downloads”/);
  });
});
