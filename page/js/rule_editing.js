// The rule editor's work: opening it on a rule or on a new one, asking
// before a save that starts deleting in the background, saving, and
// removing a rule. The page's state comes in from app.js.
(function () {
  'use strict';

  const W = window.quillmereWording;
  const C = window.quillmereConditions;
  const M = window.quillmereModel;
  const R = window.quillmereRender;

  // `page`: {ui, store, showMessage, whileBusy}, as app.js keeps them.
  // Answers {open(name: a rule's name, or null for a new rule), save, remove}.
  function createRuleEditing({ui, store, showMessage, whileBusy}) {

    // {originalName: string | null, useFor: folder path | null, saving: boolean}
    let editing = null;

    function openRuleEditor(name) {
      const rule = name === null ? null : M.findRule(store.doc, name);
      if (name !== null && !rule) return;
      // A new rule written while a folder is shown is offered for that folder.
      const useFor = rule || !ui.shownPath ? null : ui.shownPath;
      editing = {originalName: rule ? rule.name : null, useFor, saving: false};
      const known = (v, list) => list.includes(v);
      R.ruleEditor.open({
        title: rule ? `Edit rule “${rule.name}”` : 'New rule',
        canRemove: Boolean(rule),
        useFor: useFor ? {name: W.folderDisplayName(useFor)} : null,
        ageFrom: W.ageCountedFrom(ui.info ? ui.info.platform : null),
        values: rule ? {
          name: rule.name,
          namePattern: typeof rule.namePattern === 'string' ? rule.namePattern : '',
          timeValue: rule.timeValue === undefined || rule.timeValue === null ? '' : String(rule.timeValue),
          timeUnit: known(rule.timeUnit, M.TIME_UNITS) ? rule.timeUnit : 'days',
          action: rule.action === undefined || rule.action === null ? 'list' : rule.action,
          ...C.editorValues(rule),
        } :
                       {name: '', namePattern: '', timeValue: '', timeUnit: 'days', action: 'list',
                        ...C.editorValues(null)},
      });
    }

    // The folders with background runs on where saving `draft` starts
    // deleting in the background.
    function newBackgroundDeletion(draft, originalName, useFor) {
      if (draft.action !== 'delete') return [];
      const doc = store.doc;
      const before = originalName === null ? null : M.findRule(doc, originalName);
      const users = before && before.action !== 'delete' ?
          M.folders(doc).filter((f) => M.assignedNames(f).includes(originalName)) :
          [];
      if (useFor && !users.some((f) => f.path === useFor)) {
        const folder = M.findFolder(doc, useFor);
        if (folder) users.push(folder);
      }
      return users.filter((f) => M.backgroundIsOn(f));
    }

    async function saveEditedRule() {
      if (!editing || editing.saving) return;
      const draft = R.ruleEditor.read();
      const check = M.validateRule(draft, store.doc, editing.originalName);
      if (!check.rule) {
        R.ruleEditor.showErrors(check.errors);
        return;
      }
      const {originalName} = editing;
      const useFor = draft.useHere ? editing.useFor : null;
      const background = newBackgroundDeletion(draft, originalName, useFor);
      if (background.length) {
        const sure = await R.confirm({
          title: 'Delete in the background?',
          text: `“${check.rule.name}” deletes what it matches, and background runs are on for ` +
              `${background.length === 1 ? 'a folder that uses' : 'folders that use'} it: matching entries ` +
              'will be deleted permanently every half hour, without asking.',
          items: background.map((f) => f.path),
          confirmLabel: 'Save and delete in the background',
          danger: true,
        });
        if (!sure || !editing) return;
      }
      editing.saving = true;
      R.ruleEditor.setBusy(true);
      try {
        const saved = await store.change((doc) => {
          const rule = M.saveRule(doc, originalName, draft);
          if (useFor) M.setAssigned(doc, useFor, rule.name, true);
          return rule;
        });
        R.ruleEditor.close();
        editing = null;
        const checkbox = ui.shownPath ? 'assign:' + saved.name : null;
        R.requestFocus(originalName === null && checkbox ? checkbox : 'rule-edit:' + saved.name);
      } catch (e) {
        R.ruleEditor.showErrors(e instanceof M.ValidationError ? e.fields : {form: e.message});
      } finally {
        if (editing) editing.saving = false;
        R.ruleEditor.setBusy(false);
      }
    }

    async function removeEditedRule() {
      if (!editing || editing.originalName === null || editing.saving) return;
      const name = editing.originalName;
      const users = M.folders(store.doc).filter((f) => M.assignedNames(f).includes(name)).length;
      const sure = await R.confirm({
        title: `Remove the rule “${name}”?`,
        text: users ? `It is also taken off ${users === 1 ? 'the folder that uses' :
                                                   `the ${W.plural(users, 'folder', 'folders')} that use`} it. ` +
                'No files are touched.' :
                      'No files are touched.',
        confirmLabel: 'Remove rule',
        danger: false,
        // Enter alone does not remove it.
        startOnCancel: true,
      });
      if (!sure) return;
      editing.saving = true;
      R.ruleEditor.setBusy(true);
      try {
        const removal = M.ruleRemoval(store.doc, name);
        await store.change((doc) => M.removeRule(doc, name));
        R.ruleEditor.close();
        editing = null;
        R.requestFocus('add-rule');
        // For a while (until the message fades), the removal can be undone.
        if (removal) {
          showMessage('info', `The rule “${name}” was removed.`, {
            cause: 'rule-removed',
            action: {label: 'Undo', run: () => whileBusy('undo-remove', () => store.change((doc) => M.restoreRule(doc, removal)))},
          });
        }
      } catch (e) {
        R.ruleEditor.showErrors({form: e.message});
      } finally {
        if (editing) editing.saving = false;
        R.ruleEditor.setBusy(false);
      }
    }

    return {open: openRuleEditor, save: saveEditedRule, remove: removeEditedRule};
  }

  window.quillmereRuleEditing = Object.freeze({createRuleEditing});
})();
