// Whether background runs can happen: the window's registration of the
// background agent, as app_info tells it.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const {usePage, visible} = require('./harness');

function oneFolder(world) {
  return {folders: [{path: world.folder('Downloads'), rules: ['Old'], backgroundActive: true}],
          rules: [{name: 'Old', timeValue: 30, timeUnit: 'days', action: 'list'}]};
}

const PROBLEM = 'systemctl --user restart com.user.tarnwick.service failed: Job for ' +
                'com.user.tarnwick.service failed.';

describe('background runs when the agent could not be set up', () => {
  const t = usePage({state: oneFolder, backgroundAgent: {registered: false, manager: 'systemd', problem: PROBLEM}});

  it('the Background runs switch says why they cannot happen', async () => {
    const {page} = t;
    const toggle = page.getByRole('switch', {name: 'Background runs', exact: true});
    await visible(toggle);
    const text = 'Background runs cannot happen: the background agent could not be set up ' +
                 `(${PROBLEM.replace(/\.$/, '')}).`;
    await visible(page.getByText(text));
    // The switch is described by it, so a screen reader says it too. Both are
    // read in one step: the page may render anew between two.
    const described = await page.evaluate(() => {
      const el = document.getElementById('bg-switch');
      const hint = el && document.getElementById(el.getAttribute('aria-describedby'));
      return hint ? hint.textContent : null;
    });
    assert.equal(described, text);
    // The choice itself is kept and can still be changed.
    assert.equal(await toggle.isChecked(), true);
  });
});

describe('background runs when the agent is set up', () => {
  const t = usePage({state: oneFolder, backgroundAgent: {registered: true, manager: 'autostart', problem: null}});

  it('the switch says when they run', async () => {
    const {page} = t;
    await visible(page.getByText('Runs the ticked rules every half hour, at :00 and :30, while you are logged in.'));
    assert.equal(await page.getByText(/Background runs cannot happen/).count(), 0);
  });
});
