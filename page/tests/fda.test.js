// The Full Disk Access notice.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {describe, it} = require('node:test');
const {usePage, visible, hidden, eventually, refocus} = require('./harness');

const SETTINGS_LINK = 'x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles';

describe('without Full Disk Access', () => {
  const t = usePage({fda: false, platform: 'macos'});

  it('shows a notice whose button opens the Full Disk Access settings', async () => {
    const {page, world} = t;
    const notice = page.getByRole('region', {name: 'Quillmere does not have Full Disk Access'});
    await visible(notice);
    await notice.getByRole('button', {name: 'Open Full Disk Access settings'}).click();
    await visible(notice.getByText(/turn on Quillmere/));
    assert.equal(world.callsOf('open_fda_settings').length, 1);
    assert.deepEqual(world.openCalls(), [SETTINGS_LINK]);
  });

  it('hides the notice once access is granted and the window regains focus', async () => {
    const {page, world} = t;
    const notice = page.getByRole('region', {name: 'Quillmere does not have Full Disk Access'});
    await visible(notice);
    fs.mkdirSync(path.join(world.home, 'Library', 'Safari'), {recursive: true});
    await refocus(page);
    await hidden(notice);
  });

  it('says so when System Settings cannot be opened', async () => {
    const {page, world} = t;
    world.answerCalls('open_fda_settings', false);
    await page.getByRole('button', {name: 'Open Full Disk Access settings'}).click();
    await visible(page.getByRole('alert').getByText(/System Settings could not be opened/));
  });
});

describe('with Full Disk Access', () => {
  const t = usePage({fda: true, platform: 'macos'});

  it('shows no notice', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {name: 'Keep your folders tidy'}));
    await eventually(() => assert.equal(world.callsOf('check_fda').length, 1));
    assert.equal(await page.getByRole('region', {name: /Full Disk Access/}).count(), 0);
  });
});

describe('on a system without a Full Disk Access setting', () => {
  const t = usePage({fda: false});

  it('shows no notice and does not ask', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {name: 'Keep your folders tidy'}));
    await eventually(() => assert.equal(world.callsOf('app_info').length, 1));
    await refocus(page);
    await eventually(() => assert.ok(world.callsOf('load_state_versioned').length >= 2));
    assert.equal(world.callsOf('check_fda').length, 0);
    assert.equal(await page.getByRole('region', {name: /Full Disk Access/}).count(), 0);
  });
});
