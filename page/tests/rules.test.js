// Writing, checking, renaming, reordering and removing rules.
'use strict';

const assert = require('node:assert/strict');
const {describe, it} = require('node:test');
const {usePage, visible, hidden, eventually, writeRule, addFolder} = require('./harness');

function twoFolders(world) {
  const a = world.folder('Downloads');
  const b = world.folder('Desktop');
  return {
    folders: [{path: a, rules: ['Old', 'Images']}, {path: b, rules: ['Old'], note: 'the page keeps this'}],
    rules: [{name: 'Images', namePattern: '*.png', action: 'list'},
            {name: 'Old', timeValue: 30, timeUnit: 'days', action: 'confirm_delete'}],
    currentFolderPath: a,
    latestResults: [],
  };
}

describe('rule validation', () => {
  const t = usePage({state: twoFolders});

  const cases = [
    {name: 'an empty name', rule: {name: ''}, label: 'Name', error: 'Give the rule a name.'},
    {name: 'a name that is taken', rule: {name: 'old'}, label: 'Name', error: 'There is already a rule named “Old”.'},
    {name: 'a negative age', rule: {name: 'New', age: '-3'}, label: 'Minimum age',
     error: 'Enter a number of 0 or more, or leave it empty for any age.'},
    {name: 'an age that is not a number', rule: {name: 'New', age: 'soon'}, label: 'Minimum age',
     error: 'Enter a number of 0 or more, or leave it empty for any age.'},
    {name: 'a pattern with a slash', rule: {name: 'New', pattern: 'a/*'}, label: 'Name pattern',
     error: 'A pattern is matched against one name, so it cannot contain “/”.'},
    {name: 'a negative size', rule: {name: 'New', size: '-500'}, label: 'Larger than',
     error: 'Enter a size of 0 or more, or leave it empty for any size.'},
    {name: 'a size above 2^63 bytes', rule: {name: 'New', size: '9300000000', sizeUnit: 'GB'},
     label: 'Larger than', error: 'That size is too large.'},
  ];
  for (const c of cases) {
    it(`shows ${c.name} next to the field and saves nothing`, async () => {
      const {page, world} = t;
      await visible(page.getByRole('heading', {level: 1, name: 'Downloads'}));
      await writeRule(page, c.rule);
      const dialog = page.getByRole('dialog', {name: 'New rule'});
      await visible(dialog.getByText(c.error));
      const field = dialog.getByLabel(c.label, {exact: false}).first();
      assert.equal(await field.getAttribute('aria-invalid'), 'true', c.name);
      const describedBy = (await field.getAttribute('aria-describedby')).split(' ');
      const errorId = await dialog.getByText(c.error).getAttribute('id');
      assert.ok(describedBy.includes(errorId), `${c.name}: the message belongs to the field`);
      assert.equal(world.callsOf('save_state_if_unchanged').length, 0, c.name);
      assert.deepEqual(world.readState(), twoFolders(world), c.name);
    });
  }

  it('clears the message once the field is corrected, then saves', async () => {
    const {page, world} = t;
    await writeRule(page, {name: 'New', age: 'x'});
    const dialog = page.getByRole('dialog', {name: 'New rule'});
    const age = dialog.getByLabel('Minimum age');
    await visible(dialog.getByText(/Enter a number/));
    await age.fill('2.5');
    await hidden(dialog.getByText(/Enter a number/));
    await dialog.getByLabel('Age unit').selectOption('weeks');
    await dialog.getByRole('button', {name: 'Save rule'}).click();
    await hidden(dialog);
    await eventually(() => assert.deepEqual(world.readState().rules[2],
                                            {name: 'New', timeValue: 2.5, timeUnit: 'weeks', action: 'list'}));
  });

  it('marks "Delete immediately" as dangerous and explains each action in plain words', async () => {
    const {page} = t;
    await page.getByRole('button', {name: 'Add rule', exact: true}).click();
    const dialog = page.getByRole('dialog', {name: 'New rule'});
    const labels = ['List only', 'Ask before deleting', 'Move to Trash', 'Delete immediately', 'Keep'];
    for (const label of labels) await visible(dialog.getByRole('radio', {name: label}));
    // Of the actions that remove what they match, the Trash is offered first.
    assert.deepEqual(await dialog.locator('.choice-label').allInnerTexts(), labels);
    const danger = dialog.locator('.choice.danger');
    assert.equal(await danger.count(), 1);
    assert.match(await danger.innerText(), /Delete immediately[\s\S]*deleted permanently/);
    assert.equal(await dialog.getByRole('radio', {name: 'List only'}).isChecked(), true, 'the harmless action comes first');
    await page.keyboard.press('Escape');
    await hidden(dialog);
  });
});

describe('size and kind', () => {
  const t = usePage({state: twoFolders});

  it('saves "larger than 500 MB, files only" and says so in the rule summary', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {level: 1, name: 'Downloads'}));
    await writeRule(page, {name: 'Big files', size: '500', sizeUnit: 'MB', appliesTo: 'files only',
                           action: 'Move to Trash'});
    await hidden(page.getByRole('dialog', {name: 'New rule'}));
    await eventually(() => assert.ok(world.readState().rules.some((r) => r.name === 'Big files')));
    const saved = world.readState().rules.find((r) => r.name === 'Big files');
    assert.deepEqual(saved, {name: 'Big files', sizeValue: 500, sizeUnit: 'MB', appliesTo: 'files', action: 'trash'});
    await visible(page.getByText('Larger than 500 MB · Files only').first());
  });

  it('offers a new rule for files and folders of any size', async () => {
    const {page} = t;
    await page.getByRole('button', {name: 'Add rule', exact: true}).click();
    const dialog = page.getByRole('dialog', {name: 'New rule'});
    assert.equal(await dialog.getByLabel('Larger than').inputValue(), '');
    assert.equal(await dialog.getByLabel('Size unit').inputValue(), 'MB');
    assert.equal(await dialog.getByLabel('Applies to').inputValue(), 'both');
  });
});

describe('editing rules', () => {
  const t = usePage({state: twoFolders});

  it('renames a rule in every folder that uses it', async () => {
    const {page, world} = t;
    await page.getByRole('button', {name: 'Edit rule “Old”'}).click();
    const dialog = page.getByRole('dialog', {name: 'Edit rule “Old”'});
    await visible(dialog);
    assert.equal(await dialog.getByLabel('Minimum age').inputValue(), '30');
    await dialog.getByLabel('Name', {exact: true}).fill('Ancient');
    await dialog.getByRole('button', {name: 'Save rule'}).click();
    await hidden(dialog);
    await eventually(() => {
      const state = world.readState();
      assert.deepEqual(state.rules.map((r) => r.name), ['Images', 'Ancient']);
      assert.deepEqual(state.folders.map((f) => f.rules), [['Ancient', 'Images'], ['Ancient']]);
      assert.equal(state.folders[1].note, 'the page keeps this');
    });
    await visible(page.getByRole('checkbox', {name: 'Ancient'}));
  });

  it('reorders rules and saves the new order', async () => {
    const {page, world} = t;
    await page.getByRole('button', {name: 'Move “Old” up'}).click();
    await eventually(() => assert.deepEqual(world.readState().rules.map((r) => r.name), ['Old', 'Images']));
    await eventually(async () => assert.equal(await page.getByRole('button', {name: 'Move “Old” up'}).isDisabled(), true));
    const order = await page.getByRole('list', {name: 'Rules'}).locator('.rule-name').allInnerTexts();
    assert.deepEqual(order, ['Old', 'Images']);
  });

  it('removes a rule after asking, and takes it off the folders', async () => {
    const {page, world} = t;
    await page.getByRole('button', {name: 'Edit rule “Old”'}).click();
    await page.getByRole('button', {name: 'Remove rule…'}).click();
    const confirm = page.getByRole('dialog', {name: 'Remove the rule “Old”?'});
    await visible(confirm.getByText(/taken off the 2 folders/));
    // The keyboard starts on Cancel: Enter alone removes nothing.
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Cancel');
    await confirm.getByRole('button', {name: 'Remove rule'}).click();
    await hidden(page.getByRole('dialog'));
    await eventually(() => {
      const state = world.readState();
      assert.deepEqual(state.rules.map((r) => r.name), ['Images']);
      assert.deepEqual(state.folders.map((f) => f.rules), [['Images'], []]);
    });
    // For a while it can be undone: the rule comes back in its place, on both folders.
    const said = page.getByRole('status').filter({hasText: 'The rule “Old” was removed.'});
    await said.getByRole('button', {name: 'Undo'}).click();
    await eventually(() => {
      const state = world.readState();
      assert.deepEqual(state.rules, twoFolders(world).rules);
      assert.deepEqual(state.folders.map((f) => f.rules), twoFolders(world).folders.map((f) => f.rules));
    });
    await visible(page.getByRole('button', {name: 'Edit rule “Old”'}));
  });

  it('assigns and unassigns a rule for the selected folder only', async () => {
    const {page, world} = t;
    await page.getByRole('button', {name: /^Desktop/}).click();
    await visible(page.getByRole('heading', {level: 1, name: 'Desktop'}));
    await page.getByRole('checkbox', {name: 'Images'}).check();
    await eventually(() => assert.deepEqual(world.readState().folders[1].rules, ['Old', 'Images']));
    await page.getByRole('checkbox', {name: 'Old'}).uncheck();
    await eventually(() => assert.deepEqual(world.readState().folders.map((f) => f.rules), [['Old', 'Images'], ['Images']]));
    assert.equal(world.readState().currentFolderPath, world.folder('Desktop'));
  });
});

describe('patterns that would match nothing meant', () => {
  const t = usePage({state: twoFolders});

  const cases = [
    {pattern: '*.{dmg,pkg}', message: /^Braces do not offer choices here.*Write one rule for each pattern: \*\.dmg, then \*\.pkg\.$/},
    {pattern: '*.dmg *.pkg', message: /^A rule takes one pattern.*Write one rule for each pattern: \*\.dmg, then \*\.pkg\.$/},
    {pattern: ' *.dmg', message: /^The pattern begins with a space/},
    {pattern: '*.dmg ', message: /^The pattern ends with a space/},
    {pattern: 'IMG_[0-9*.jpg', message: /^The “\[” is never closed/},
  ];
  it('says so beside the field as it is typed, and saves nothing', async () => {
    const {page, world} = t;
    await page.getByRole('button', {name: 'Add rule', exact: true}).click();
    const dialog = page.getByRole('dialog', {name: 'New rule'});
    await dialog.getByLabel('Name', {exact: true}).fill('Installers');
    const field = dialog.getByLabel('Name pattern');
    for (const c of cases) {
      await field.fill(c.pattern);
      const error = dialog.locator('#rule-pattern-error');
      await visible(error);
      assert.match(await error.innerText(), c.message, c.pattern);
      assert.equal(await field.getAttribute('aria-invalid'), 'true', c.pattern);
      await dialog.getByRole('button', {name: 'Save rule'}).click();
      await visible(dialog);
    }
    await field.fill('*.dmg');
    await eventually(async () => assert.equal(await dialog.locator('#rule-pattern-error').isVisible(), false));
    assert.equal(world.callsOf('save_state_if_unchanged').length, 0);
  });
});

describe('the age of an entry', () => {
  for (const c of [
    {platform: 'linux', says: 'Counted from the entry’s last modification (Linux keeps no creation time)'},
    {platform: 'macos', says: 'Counted from when the entry was created.'},
  ]) {
    describe(`on ${c.platform}`, () => {
      const t = usePage({platform: c.platform});

      it('is said in the rule editor to count from what this system counts from', async () => {
        const {page, world} = t;
        await addFolder(page, world, world.folder('Music'));
        await page.getByRole('button', {name: 'Add rule', exact: true}).click();
        const minimumAge = page.getByRole('dialog', {name: 'New rule'}).getByLabel('Minimum age');
        await visible(minimumAge);
        // The hint describes the field.
        const hint = await minimumAge.evaluate((input) => input.getAttribute('aria-describedby').split(' ')
            .map((id) => document.getElementById(id).textContent).join(' ').replace(/\s+/g, ' '));
        assert.ok(hint.startsWith(c.says), hint);
      });
    });
  }
});

describe('new rules and deleting rules', () => {
  const t = usePage({state: twoFolders});

  it('offers a new rule ticked for the folder that is shown', async () => {
    const {page, world} = t;
    await visible(page.getByRole('heading', {level: 1, name: 'Downloads'}));
    await page.getByRole('button', {name: 'Add rule', exact: true}).click();
    const use = page.getByRole('dialog', {name: 'New rule'}).getByRole('checkbox', {name: 'Use it for “Downloads”'});
    assert.equal(await use.isChecked(), true);
    await writeRule(page, {name: 'Screenshots', pattern: 'Screen Shot *.png'}, false);
    await visible(page.getByRole('checkbox', {name: 'Screenshots'}));
    assert.equal(await page.getByRole('checkbox', {name: 'Screenshots'}).isChecked(), true);
    await eventually(() => assert.deepEqual(world.readState().folders.map((f) => f.rules),
                                            [['Old', 'Images', 'Screenshots'], ['Old']]));

    await writeRule(page, {name: 'Logs', pattern: '*.log', useHere: false});
    await visible(page.getByRole('checkbox', {name: 'Logs'}));
    assert.equal(await page.getByRole('checkbox', {name: 'Logs'}).isChecked(), false);
    assert.deepEqual(world.readState().folders[0].rules, ['Old', 'Images', 'Screenshots']);
  });

  it('warns before an existing rule turns to deleting on a folder with background runs', async () => {
    const {page, world} = t;
    const state = twoFolders(world);
    state.folders[0].backgroundActive = true;
    world.writeState(state);
    await page.reload();
    await page.getByRole('button', {name: 'Edit rule “Images”'}).click();
    const editor = page.getByRole('dialog', {name: 'Edit rule “Images”'});
    await editor.getByRole('radio', {name: 'Delete immediately'}).check();
    await editor.getByRole('button', {name: 'Save rule'}).click();
    const warning = page.getByRole('dialog', {name: 'Delete in the background?'});
    await visible(warning.getByText(world.folder('Downloads')));
    await warning.getByRole('button', {name: 'Cancel'}).click();
    await hidden(warning);
    await visible(editor);
    assert.equal(world.callsOf('save_state_if_unchanged').length, 0);

    await editor.getByRole('button', {name: 'Save rule'}).click();
    await warning.getByRole('button', {name: 'Save and delete in the background'}).click();
    await hidden(editor);
    await eventually(() => assert.equal(world.readState().rules[0].action, 'delete'));
  });
});
