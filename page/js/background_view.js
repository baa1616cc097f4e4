// The background card's parts for telling the user: when the next
// background run is, what it would do now, and the switch that has
// Quillmere tell the user when background runs act.
(function () {
  'use strict';

  const {h, newId, busyButton} = window.quillmereDom;

  // The parts below the background switch of folder `f` (its `schedule`).
  function backgroundExtras(vm, f, on) {
    const s = f.schedule;
    if (!s) return [];
    const notifyHint = newId('notify-hint');
    return [
      s.nextRun ?
          h('div', {class: 'next-run-row'},
            h('p', {class: 'meta next-run'}, 'Next background run: ', h('strong', {}, s.nextRun)),
            busyButton({class: 'button small', 'data-key': 'background-preview',
                        onclick: () => on.previewBackground(f.path)},
                       'What would it do now?', 'Looking…', vm.busy.has('background-preview:' + f.path))) :
          null,
      h('div', {class: 'switch-row notify-row'},
        h('input', {
          type: 'checkbox',
          role: 'switch',
          id: 'notify-switch',
          class: 'switch',
          checked: s.notify,
          disabled: vm.busy.has('notify'),
          'aria-describedby': notifyHint,
          'data-key': 'notify-switch',
          onchange: (e) => on.setNotify(e.target.checked),
        }),
        h('div', {class: 'switch-text'},
          h('label', {for: 'notify-switch', class: 'switch-label'}, 'Tell me when background runs act'),
          h('p', {class: 'hint', id: notifyHint},
            'A notification after a background run that holds entries for you, moves or deletes ' +
            'anything, or fails. For every folder.'))),
    ];
  }

  // The preview card's title: a preview of the background rules says so.
  function previewTitle(f) {
    return f.schedule && f.schedule.backgroundPreview ? 'What the background run would do now' : 'Preview';
  }

  window.quillmereBackgroundView = Object.freeze({backgroundExtras, previewTitle});
})();
