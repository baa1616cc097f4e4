// A first-time user: no state file, no folders, no rules.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const {describe, it} = require('node:test');
const {usePage, visible, addFolder} = require('./harness');

describe('first run', () => {
  const t = usePage();

  it('guides a new user with empty states for folders and rules', async () => {
    const {page} = t;
    await visible(page.getByRole('heading', {name: 'Keep your folders tidy'}));
    await visible(page.getByRole('button', {name: 'Add your first folder'}));
    await visible(page.getByText('No folders yet.'));
    await visible(page.getByText(/^No rules yet\./));
    assert.equal(await page.getByRole('alert').count(), 0);
  });

  it('writes nothing until the user changes something', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {name: 'Keep your folders tidy'}));
    assert.equal(fs.existsSync(world.stateFile), false);
  });

  it('leaves everything as it was when the folder dialog is cancelled', async () => {
    const {page, world} = t;
    world.chooseFolder(null);
    await page.getByRole('button', {name: 'Add your first folder'}).click();
    await visible(page.getByRole('button', {name: 'Add your first folder', disabled: false}));
    assert.equal(world.callsOf('select_folder').length, 1);
    assert.equal(fs.existsSync(world.stateFile), false);
  });

  it('shows a new folder with a hint to write the first rule', async () => {
    const {page, world} = t;
    await addFolder(page, world, world.folder('Downloads'));
    await visible(page.getByRole('button', {name: 'Write your first rule'}));
    await visible(page.getByText('Write a rule first.'));
    assert.equal(await page.getByRole('button', {name: 'Run now'}).isDisabled(), true);
    await visible(page.getByText(/No background reports yet/));
  });
});

describe('content security policy', () => {
  const t = usePage();

  it('refuses a script from anywhere but the page\'s own files', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {name: 'Keep your folders tidy'}));
    const directive = await page.evaluate(() => new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), {once: true});
      const script = document.createElement('script');
      script.src = 'https://example.invalid/remote.js';
      document.head.append(script);
    }));
    assert.equal(directive, 'script-src-elem');
    // The browser logs the refusal as an error; that one is expected here.
    world.problems = world.problems.filter((p) => !/Content Security Policy/.test(p));
  });
});
