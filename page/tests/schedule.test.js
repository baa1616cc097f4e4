// A folder's next background run, what it would do now, and the switch that
// has Quillmere tell the user when background runs act.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const {usePage, visible, eventually} = require('./harness');
const {load} = require('../js/module.js');

function scene(world) {
  world.file('Downloads/old.dmg', {ageDays: 40});
  world.file('Downloads/new.dmg', {ageDays: 1});
  world.file('Downloads/notes.txt', {ageDays: 40});
  return {folders: [{path: world.folder('Downloads'), rules: ['Old installers'], backgroundActive: true},
                    {path: world.folder('Desktop'), rules: [], backgroundActive: false}],
          rules: [{name: 'Old installers', namePattern: '*.dmg', timeValue: 30, timeUnit: 'days',
                   action: 'confirm_delete'}],
          currentFolderPath: world.folder('Downloads')};
}

describe('the next background run', () => {
  const t = usePage({state: scene});

  it('shows when it is and, on request, what it would do now, changing nothing', async () => {
    const {page, world} = t;
    await visible(page.getByText(/^Next background run: (today|tomorrow) at \d\d:(00|30)$/));
    const before = JSON.stringify(world.readState());
    await page.getByRole('button', {name: 'What would it do now?'}).click();
    await visible(page.getByRole('heading', {name: 'What the background run would do now'}));
    const table = page.getByRole('table', {name: 'Preview of the run'});
    await visible(table.getByText('old.dmg'));
    assert.equal(await table.getByText('new.dmg').count(), 0);
    assert.equal(await table.getByText('notes.txt').count(), 0);
    assert.equal(world.exists('Downloads/old.dmg'), true);
    assert.equal(JSON.stringify(world.readState()), before);
  });

  it('is not shown for a folder whose background runs are off', async () => {
    const {page} = t;
    await page.getByRole('button', {name: /Desktop/}).click();
    await visible(page.getByRole('heading', {level: 1, name: 'Desktop'}));
    assert.equal(await page.getByText(/Next background run/).count(), 0);
  });

  it('the switch "Tell me when background runs act" is on until turned off, and stored', async () => {
    const {page, world} = t;
    const toggle = page.getByRole('switch', {name: 'Tell me when background runs act'});
    await visible(toggle);
    assert.equal(await toggle.isChecked(), true);
    assert.equal(world.readState().notifyBackgroundRuns, undefined);
    await toggle.click();
    await eventually(() => assert.equal(world.readState().notifyBackgroundRuns, false));
    await toggle.click();
    await eventually(() => assert.equal(world.readState().notifyBackgroundRuns, true));
  });
});

describe('when background runs happen', () => {
  const S = load('quillmereSchedule');
  const at = (h, m, s = 0) => new Date(2026, 11, 15, h, m, s).getTime();

  it('the next pass is the next :00 or :30, or this minute when it has not run yet', () => {
    const cases = [
      {name: 'before :30', now: at(10, 12), lastRun: null, next: at(10, 30), text: 'today at 10:30'},
      {name: 'after :30', now: at(10, 31), lastRun: null, next: at(11, 0), text: 'today at 11:00'},
      {name: 'in :30, not run yet', now: at(10, 30, 20), lastRun: '2026-12-15 10:00:00', next: at(10, 30),
       text: 'now'},
      {name: 'in :30, run already', now: at(10, 30, 20), lastRun: '2026-12-15 10:30:00', next: at(11, 0),
       text: 'today at 11:00'},
      {name: 'before midnight', now: at(23, 45), lastRun: null, next: at(24, 0), text: 'tomorrow at 00:00'},
    ];
    for (const c of cases) {
      const next = S.nextBackgroundRun(c.now, c.lastRun);
      assert.equal(next.getTime(), c.next, c.name);
      assert.equal(S.nextRunText(next, c.now), c.text, c.name);
    }
  });

  it('the switch is on unless the document says false', () => {
    for (const [doc, on] of [[{}, true], [{notifyBackgroundRuns: true}, true], [{notifyBackgroundRuns: false}, false],
                             [{notifyBackgroundRuns: 0}, true], [null, true]]) {
      assert.equal(S.notifyIsOn(doc), on, JSON.stringify(doc));
    }
  });
});
