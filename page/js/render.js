// The page's DOM, built from the view model that app.js prepares. Text goes
// in through textContent only. Nothing here calls the back end or decides
// anything; user actions go to the handlers app.js passes in.
(function () {
  'use strict';

  const {h, newId, busyButton, findKey} = window.quillmereDom;
  const {resultsCard, unkeptCard, reportsCard, updateSelection, refilter, focusFilter} = window.quillmereResultsCards;
  const T = window.quillmereTable;
  const {historyView} = window.quillmereHistoryView;

  // The data-key of the control that should have the keyboard focus as soon
  // as it is there and enabled: one that a re-render replaced or disabled
  // while it had the focus, or one the page asked for (requestFocus).
  let wantedFocus = null;

  function tryFocus() {
    if (!wantedFocus || document.querySelector('dialog[open]')) return false;
    const el = findKey(wantedFocus);
    if (!el || el.disabled) return false;
    wantedFocus = null;
    el.focus({preventScroll: true});
    el.scrollIntoView({block: 'nearest'});
    return true;
  }

  // Moves the focus to the control with data-key `key` now, or once it appears.
  function requestFocus(key) {
    wantedFocus = key;
    tryFocus();
  }

  // Gives the focus back to `opener`, the control that opened a dialog, or
  // to the one that took its place (the same data-key) while the dialog was
  // open.
  function returnFocus(opener) {
    if (opener && opener.isConnected && typeof opener.focus === 'function') {
      opener.focus();
    } else if (opener && opener.dataset && opener.dataset.key) {
      requestFocus(opener.dataset.key);
    }
  }

  // requestFocus(key), unless the focus is on a control: only when the one
  // that had it has gone away.
  function requestFocusIfLost(key) {
    const active = document.activeElement;
    if (!active || active === document.body) requestFocus(key);
  }

  // The data-key of the control the keyboard goes to once `control`, in a
  // table's row, goes away (Put back, say): the same control in a row
  // below, or else above; else the table's filter box; else the view's
  // heading.
  function focusAfter(control) {
    const row = control && control.closest ? control.closest('tr') : null;
    const heading = findKey('history-heading') ? 'history-heading' : 'folder-heading';
    if (!row || !control.dataset || !control.dataset.key) return heading;
    const kind = control.dataset.key.split(':')[0];
    const keyIn = (tr) => {
      const same = [...tr.querySelectorAll('[data-key]')].find((e) => e.dataset.key.split(':')[0] === kind);
      return same ? same.dataset.key : null;
    };
    for (const step of ['nextElementSibling', 'previousElementSibling']) {
      for (let tr = row[step]; tr; tr = tr[step]) {
        const key = keyIn(tr);
        if (key) return key;
      }
    }
    const filter = row.closest('.results-block') && row.closest('.results-block').querySelector('[data-filter]');
    return filter ? filter.dataset.key : heading;
  }

  // After a render: gives a waiting control the focus, unless the user has
  // put it somewhere else meanwhile.
  function settleFocus() {
    if (!wantedFocus) return;
    const active = document.activeElement;
    const elsewhere = active && active !== document.body && !(active.dataset && active.dataset.key === wantedFocus);
    if (elsewhere && !active.closest('dialog')) {
      wantedFocus = null;
      return;
    }
    tryFocus();
  }

  // Replaces the children of `container`. The keyboard focus follows the
  // element with the same data-key, and a scrolled box keeps its place when
  // one with the same data-scroll-key takes its place.
  function replace(container, ...nodes) {
    changeKeepingPlace(container, () => container.replaceChildren(...nodes.flat(Infinity).filter(Boolean)));
  }

  // Makes `change` to what `container` holds, as replace() does.
  function changeKeepingPlace(container, change) {
    const active = document.activeElement;
    const key = active && container.contains(active) && active.dataset ? active.dataset.key : null;
    const scrolled = new Map();
    for (const box of container.querySelectorAll('[data-scroll-key]')) {
      if (box.scrollTop || box.scrollLeft) scrolled.set(box.dataset.scrollKey, [box.scrollTop, box.scrollLeft]);
    }
    change();
    for (const box of container.querySelectorAll('[data-scroll-key]')) {
      const place = scrolled.get(box.dataset.scrollKey);
      if (place) [box.scrollTop, box.scrollLeft] = place;
    }
    if (key && !active.isConnected) {
      const again = findKey(key);
      if (again && !again.disabled) {
        again.focus({preventScroll: true});
      } else {
        wantedFocus = key;
      }
    }
  }

  // "Names like *.dmg · At least 30 days old · Delete immediately", the
  // action in red when it deletes at once.
  function summary(cls, id, r) {
    return h('span', {class: cls, id},
             `${r.conditions} · `,
             h('span', {class: r.danger ? 'action-danger' : 'action'}, r.actionLabel));
  }

  function renderFolders(container, vm, on) {
    if (!vm.folders.length) {
      replace(container, h('p', {class: 'side-empty'}, 'No folders yet.'));
      return;
    }
    const items = vm.folders.map((f) => h(
        'li', {},
        h('button', {
            type: 'button',
            class: 'folder-item' + (f.selected ? ' selected' : ''),
            'aria-current': f.selected ? 'true' : null,
            'data-key': 'folder:' + f.path,
            title: f.path,
            onclick: () => on.selectFolder(f.path),
          },
          h('span', {class: 'folder-icon', 'aria-hidden': 'true'}),
          h('span', {class: 'folder-text'},
            h('span', {class: 'folder-name'}, f.name),
            h('span', {class: 'folder-path'}, h('span', {class: 'ltr'}, f.path))),
          f.notFound ?
              h('span', {class: 'badge status-failed', title: 'Runs skip this folder until it is back'}, 'Not found') :
              f.waiting ?
              h('span', {class: 'badge status-pending', title: 'Entries that wait for you'}, f.waitingText) :
              f.unseen ? h('span', {class: 'badge new', title: 'A new background report'}, 'New') : null,
          f.backgroundOn ?
              h('span', {class: 'bg-dot', title: 'Background runs on'},
                h('span', {class: 'sr-only'}, 'background runs on')) :
              null)));
    replace(container, h('ul', {class: 'folder-list', 'aria-label': 'Folders'}, items));
  }

  function renderRules(container, vm, on) {
    if (!vm.rules.length) {
      replace(container,
              h('p', {class: 'side-empty'},
                'No rules yet. A rule picks entries by name and age and says what to do with them.'));
      return;
    }
    const items = vm.rules.map((r, i) => {
      const summaryId = newId('rule-summary');
      return h(
          'li', {class: 'rule-item'},
          h('button', {
              type: 'button',
              class: 'rule-main',
              'data-key': 'rule-edit:' + r.name,
              'aria-label': `Edit rule “${r.name}”`,
              'aria-describedby': summaryId,
              onclick: () => on.editRule(r.name),
            },
            h('span', {class: 'rule-order', 'aria-hidden': 'true'}, String(i + 1)),
            h('span', {class: 'rule-text'},
              h('span', {class: 'rule-name'}, r.name),
              summary('rule-summary', summaryId, r))),
          h('span', {class: 'rule-move'},
            busyButton({
                class: 'icon-button',
                'data-key': 'rule-up:' + r.name,
                'aria-label': `Move “${r.name}” up`,
                disabled: r.first,
                onclick: () => on.moveRule(r.name, -1),
              }, '↑', '↑', r.busy),
            busyButton({
                class: 'icon-button',
                'data-key': 'rule-down:' + r.name,
                'aria-label': `Move “${r.name}” down`,
                disabled: r.last,
                onclick: () => on.moveRule(r.name, 1),
              }, '↓', '↓', r.busy)));
    });
    replace(container,
            h('p', {class: 'side-hint'}, 'Tried from top to bottom: the first rule that matches an entry decides.'),
            h('ol', {class: 'rule-list', 'aria-label': 'Rules'}, items));
  }

  // ---- Notices ------------------------------------------------------------

  function renderNotices(container, vm, on) {
    const nodes = [];
    if (vm.fdaMissing) {
      nodes.push(h(
          'section', {class: 'notice warn', 'aria-labelledby': 'fda-title'},
          h('div', {class: 'notice-text'},
            h('h2', {id: 'fda-title', class: 'notice-title'}, 'Quillmere does not have Full Disk Access'),
            h('p', {},
              'macOS keeps some folders private (Mail, Messages, Safari and others) unless you allow ' +
                  'Quillmere to read them. Until then, rules cannot see what is inside those folders.'),
            vm.fdaOpened ?
                h('p', {class: 'notice-followup'},
                  'In the list that opened, turn on Quillmere, then come back to this window.') :
                null),
          busyButton({class: 'button', 'data-key': 'fda-open', onclick: on.openFda},
                     'Open Full Disk Access settings', 'Opening…', vm.busy.has('fda-open'))));
    }
    replace(container, nodes);
  }

  // The messages in their room at the bottom of the window, each with the
  // system's own words behind a Details button when it has them.
  function renderMessages(container, vm, on) {
    replace(container, vm.messages.map((m) => {
      const systemId = 'message-system-' + m.id;
      return h(
          'div', {class: 'notice message ' + m.kind, role: m.kind === 'info' ? 'status' : 'alert',
                  'data-message-id': String(m.id)},
          h('div', {class: 'notice-text'},
            h('p', {}, m.text),
            m.repeats > 1 ? h('span', {class: 'message-count'}, `${m.repeats} times`) : null,
            m.system && m.open ? h('code', {class: 'system-text', id: systemId}, m.system) : null),
          h('div', {class: 'message-actions'},
            m.action ?
                h('button', {type: 'button', class: 'button small', 'data-key': 'message-action:' + m.id,
                             onclick: () => on.messageAction(m.id)}, m.action.label) :
                null,
            m.system ?
                h('button', {type: 'button', class: 'button quiet small', 'aria-expanded': m.open ? 'true' : 'false',
                             'aria-controls': m.open ? systemId : null, 'data-key': 'details:' + m.id,
                             onclick: () => on.toggleDetails(m.id)}, 'Details') :
                null,
            h('button', {
                type: 'button',
                class: 'button quiet small',
                'data-key': 'dismiss:' + m.id,
                onclick: () => on.dismiss(m.id),
              },
              'Dismiss')));
    }));
  }

  // Whether the pointer or the keyboard focus is on the message `id`.
  function messageHeld(id) {
    const el = document.querySelector(`[data-message-id="${id}"]`);
    return Boolean(el && el.matches(':hover, :focus-within'));
  }

  // ---- Main view ----------------------------------------------------------

  function renderView(container, vm, on) {
    if (!vm.loaded) {
      replace(container, h('p', {class: 'loading'}, 'Loading…'));
    } else if (vm.loadFailed) {
      replace(container,
              h('section', {class: 'welcome'},
                h('h1', {}, 'Your saved folders and rules could not be read'),
                h('p', {}, 'The message at the bottom of the window says why. Nothing has been changed.'),
                vm.canStartAnew ?
                    h('p', {}, 'If the file cannot be mended, start anew: Quillmere keeps the file as it ' +
                               'is, beside a new one, and starts with no folders or rules.') :
                    null,
                busyButton({class: 'button primary', 'data-key': 'retry-load', onclick: on.retryLoad},
                           'Try again', 'Loading…', vm.busy.has('retry-load')),
                vm.canStartAnew ?
                    busyButton({class: 'button', 'data-key': 'start-anew', onclick: on.startAnew},
                               'Start anew…', 'Starting anew…', vm.busy.has('start-anew')) :
                    null));
    } else if (vm.noneShown) {
      replace(container,
              h('section', {class: 'welcome', 'aria-labelledby': 'neutral-title'},
                h('h1', {id: 'neutral-title', tabindex: '-1', 'data-key': 'neutral-heading'}, 'Choose a folder'),
                h('p', {class: 'lead'}, 'Pick one of your folders on the left to see its rules and results.')));
    } else if (vm.historyShown) {
      replace(container, historyView(vm, vm.history, on));
    } else if (!vm.folder) {
      replace(container, welcome(vm, on));
    } else {
      replace(container, folderView(vm, vm.folder, on));
    }
  }

  function welcome(vm, on) {
    return h(
        'section', {class: 'welcome', 'aria-labelledby': 'welcome-title'},
        h('div', {class: 'welcome-mark', 'aria-hidden': 'true'}),
        h('h1', {id: 'welcome-title'}, 'Keep your folders tidy'),
        h('p', {class: 'lead'},
          'Quillmere looks through the folders you choose and finds entries by name and age. ' +
              'It lists them, holds them until you confirm, moves them to the Trash or deletes them: ' +
              'exactly as your rules say.'),
        h('ol', {class: 'steps'},
          h('li', {}, h('span', {}, h('strong', {}, 'Add a folder'), ', like Downloads.')),
          h('li', {}, h('span', {}, h('strong', {}, 'Write a rule'), ': which names, how old, and what to do.')),
          h('li', {}, h('span', {}, h('strong', {}, 'Tick the rule'), ' for the folder and press Run now. ',
                        'Nothing is deleted unless a rule says so.'))),
        busyButton({class: 'button primary large', 'data-key': 'add-first-folder', onclick: on.addFolder},
                   'Add your first folder', 'Choosing…', vm.busy.has('add-folder')));
  }

  function folderView(vm, f, on) {
    const head = h(
        'header', {class: 'folder-head'},
        h('div', {class: 'folder-title'},
          h('h1', {tabindex: '-1', 'data-key': 'folder-heading'}, f.name),
          h('p', {class: 'path'}, f.path)),
        busyButton({class: 'button danger-quiet', 'data-key': 'remove-folder', onclick: () => on.removeFolder(f.path)},
                   'Remove folder…', 'Removing…', vm.busy.has('remove:' + f.path)));

    const bgHint = newId('bg-hint');
    const background = h(
        'section', {class: 'card background', 'aria-label': 'Background runs'},
        h('div', {class: 'switch-row'},
          h('input', {
            type: 'checkbox',
            role: 'switch',
            id: 'bg-switch',
            class: 'switch',
            checked: f.backgroundOn,
            disabled: vm.busy.has('bg:' + f.path),
            'aria-describedby': bgHint,
            'data-key': 'bg-switch',
            onchange: (e) => on.setBackground(f.path, e.target.checked),
          }),
          h('div', {class: 'switch-text'},
            h('label', {for: 'bg-switch', class: 'switch-label'}, 'Background runs'),
            f.backgroundProblem ?
                h('p', {class: 'hint problem', id: bgHint},
                  'Background runs cannot happen: the background agent could not be set up ' +
                  `(${f.backgroundProblem}).`) :
                h('p', {class: 'hint', id: bgHint},
                  'Runs the ticked rules every half hour, at :00 and :30, while you are logged in.'))),
        h('p', {class: 'meta'}, 'Last background run: ',
          h('strong', {class: 'last-run'}, f.lastRun || 'Never')),
        window.quillmereBackgroundView.backgroundExtras(vm, f, on));

    const refused = f.refused ?
        h('section', {class: 'notice warn', 'aria-labelledby': 'refused-title'},
          h('div', {class: 'notice-text'},
            h('h2', {id: 'refused-title', class: 'notice-title'}, 'Quillmere does not clean this folder'),
            h('p', {}, `${f.refused}. ${f.refusedAdvice || 'Remove it from the list and choose another folder.'}`))) :
        null;
    const missing = f.missing ?
        h('section', {class: 'notice warn', 'aria-labelledby': 'missing-title'},
          h('div', {class: 'notice-text'},
            h('h2', {id: 'missing-title', class: 'notice-title'},
              f.missing.notFound ? 'This folder was not found' : 'This folder could not be looked at'),
            h('p', {},
              `${f.missing.notFound ? 'No folder is at' : 'Quillmere could not look at'} ${f.path} now` +
                  `${f.missing.reason ? ` (${f.missing.reason})` : ''}. Runs and background runs skip it ` +
                  'until it is back; its rules and reports are kept. If it is gone for good, remove it ' +
                  'from the list.'))) :
        null;
    const waiting = f.waiting ?
        resultsCard(vm, f.waiting, on,
                    {id: 'waiting-title', title: 'Waiting for you', caption: 'Entries waiting for you'}) :
        null;
    const run = runCard(vm, f, on);
    const preview = previewCard(vm, f, on);
    const unkept = f.unkept ? unkeptCard(f, on) : null;
    return [head, refused, missing, waiting, background, assignedCard(vm, f, on), preview, run, unkept, reportsCard(vm, f, on)];
  }

  // The card of the folder's last Run now, or null.
  function runCard(vm, f, on) {
    return f.run ?
        resultsCard(vm, f.run, on, {id: 'results-title', title: 'Results', caption: 'Results of the run',
                                    card: 'run:' + f.path}) :
        null;
  }

  // The card of the folder's last preview, or null.
  function previewCard(vm, f, on) {
    return f.preview ?
        resultsCard(vm, f.preview, on, {id: 'preview-title', title: window.quillmereBackgroundView.previewTitle(f),
                                        caption: 'Preview of the run',
                                        close: () => on.closePreview(f.path), card: 'preview:' + f.path}) :
        null;
  }

  // Shows the folder's last Run now (or, with `key` "preview:PATH", its
  // preview) in the card on screen, part by part, and leaves the rest of
  // the page as it is; draws the whole page when the view shows no such
  // card. For the first rows of a long table: a web view that paints
  // without compositing (WebKitGTK without a graphics card) repaints most
  // of the window when a card is put together anew or the page starts to
  // scroll, which takes it 0.1 to 0.2 s, and not much more than the new
  // parts when the card stays.
  function renderRun(vm, on, key = null) {
    const f = vm.folder;
    const preview = key !== null && key.startsWith('preview:');
    const view = document.getElementById('view');
    const shown = f && (preview ? f.preview : f.run) && !vm.historyShown ?
        [...view.children].find((card) => card.dataset.card === (preview ? 'preview:' : 'run:') + f.path) : null;
    if (!shown) {
      render(vm, on);
      return;
    }
    const fresh = preview ? previewCard(vm, f, on) : runCard(vm, f, on);
    changeKeepingPlace(shown, () => replaceParts(shown, fresh));
    settleFocus();
  }

  // Scrolls the results card `key` ("run:PATH", "preview:PATH") into view
  // when it lies out of view, its top first; the keyboard focus stays.
  function revealCard(key) {
    const card = [...document.querySelectorAll('[data-card]')].find((c) => c.dataset.card === key);
    if (!card) return;
    const box = card.getBoundingClientRect();
    const scroller = card.closest('.main-scroll');
    const view = scroller ? scroller.getBoundingClientRect() : {top: 0, bottom: window.innerHeight};
    if (box.top >= view.top && box.top + Math.min(box.height, 160) <= view.bottom) return;
    card.scrollIntoView({block: 'start', behavior: 'auto'});
  }

  // Puts the children of `fresh` in the place of those of `old`, one by
  // one, and the parts of a results block likewise.
  function replaceParts(old, fresh) {
    const olds = [...old.children];
    const parts = [...fresh.children];
    parts.forEach((part, i) => {
      const was = olds[i];
      if (!was) {
        old.append(part);
      } else if (was.className === 'results-block' && part.className === 'results-block') {
        replaceParts(was, part);
      } else {
        was.replaceWith(part);
      }
    });
    for (const was of olds.slice(parts.length)) was.remove();
  }

  function assignedCard(vm, f, on) {
    let body;
    if (!f.rules.length) {
      body = h('div', {class: 'empty-inline'},
               h('p', {}, 'No rules yet. Write one to say which entries to look for and what to do with them.'),
               h('button', {type: 'button', class: 'button', 'data-key': 'first-rule', onclick: on.addRule},
                 'Write your first rule'));
    } else {
      body = h('ul', {class: 'assign-list'}, f.rules.map((r) => {
        const id = newId('assign');
        const summaryId = newId('assign-summary');
        return h('li', {class: 'assign-item' + (r.assigned ? ' on' : '')},
                 h('input', {
                   type: 'checkbox',
                   id,
                   checked: r.assigned,
                   disabled: vm.busy.has('assign:' + r.name),
                   'aria-describedby': summaryId,
                   'data-key': 'assign:' + r.name,
                   onchange: (e) => on.setAssigned(f.path, r.name, e.target.checked),
                 }),
                 h('label', {for: id, class: 'assign-text'},
                   h('span', {class: 'assign-name'}, r.name),
                   summary('assign-summary', summaryId, r)));
      }));
    }
    const runHint = newId('run-hint');
    return h(
        'section', {class: 'card', 'aria-labelledby': 'assigned-title'},
        h('div', {class: 'card-head'},
          h('h2', {id: 'assigned-title'}, 'Rules for this folder'),
          f.rules.length ?
              h('span', {class: 'hint'}, 'Tick the rules to use here. They are tried in the order of the Rules list.') :
              null),
        body,
        h('div', {class: 'run-row'},
          busyButton({
              class: 'button primary',
              'data-key': 'run',
              disabled: !f.canRun,
              'aria-describedby': runHint,
              onclick: () => on.run(f.path),
            }, 'Run now', 'Running…', vm.busy.has('run:' + f.path)),
          busyButton({
              class: 'button',
              'data-key': 'preview',
              disabled: !f.canRun,
              'aria-describedby': runHint,
              onclick: () => on.preview(f.path),
            }, 'Preview', 'Previewing…', vm.busy.has('preview:' + f.path)),
          h('span', {class: 'hint', id: runHint}, f.runHint)));
  }

  function render(vm, on) {
    T.forgetShown();
    renderFolders(document.getElementById('folder-list'), vm, on);
    renderRules(document.getElementById('rule-list'), vm, on);
    renderNotices(document.getElementById('notices'), vm, on);
    renderMessages(document.getElementById('messages'), vm, on);
    renderView(document.getElementById('view'), vm, on);
    const history = document.getElementById('show-history');
    history.classList.toggle('selected', vm.historyShown);
    if (vm.historyShown) {
      history.setAttribute('aria-current', 'page');
    } else {
      history.removeAttribute('aria-current');
    }
    const addFolder = document.getElementById('add-folder');
    const adding = vm.busy.has('add-folder');
    // Disabling the focused button would drop the focus on the page itself.
    if (adding && document.activeElement === addFolder) wantedFocus = addFolder.dataset.key;
    addFolder.disabled = adding;
    addFolder.setAttribute('aria-busy', adding ? 'true' : 'false');
    settleFocus();
  }

  // ---- Dialogs ------------------------------------------------------------

  // Asks a question in the page's own dialog. Resolves true for the confirm
  // button, false for Cancel or Escape. `danger` colours the confirm button
  // red and starts on Cancel, as `startOnCancel` does alone. The first six `items` are listed, and below
  // them `more`, or how many items are left. With `choices` ({value, label,
  // hint, and the title, text, confirmLabel and danger that go with it}),
  // the user picks one, `choice` to begin with, and the dialog resolves with
  // its value instead of true.
  function confirm({title, text, items, more, confirmLabel, danger, choices, choice, startOnCancel = false}) {
    const dialog = document.getElementById('confirm-dialog');
    const ok = document.getElementById('confirm-ok');
    const cancel = document.getElementById('confirm-cancel');
    const heading = document.getElementById('confirm-title');
    const paragraph = h('p', {});
    let chosen = choices ? choice : null;
    const show = () => {
      const c = choices ? choices.find((x) => x.value === chosen) || {} : {};
      heading.textContent = c.title || title;
      paragraph.textContent = c.text || text;
      ok.textContent = c.confirmLabel || confirmLabel;
      ok.className = 'button ' + ((c.danger === undefined ? danger : c.danger) ? 'danger' : 'primary');
      return c.danger === undefined ? danger : c.danger;
    };
    const body = [paragraph];
    if (choices) {
      body.push(h('fieldset', {class: 'dialog-choices choices'},
                  h('legend', {class: 'sr-only'}, 'What to do'),
                  choices.map((c) => {
                    const id = 'confirm-choice-' + c.value;
                    return h('div', {class: 'choice' + (c.danger ? ' danger' : '')},
                             h('input', {type: 'radio', name: 'confirm-choice', id, value: c.value,
                                         checked: c.value === chosen, 'aria-describedby': id + '-hint',
                                         onchange: () => {
                                           chosen = c.value;
                                           show();
                                         }}),
                             h('label', {for: id},
                               h('span', {class: 'choice-label'}, c.label),
                               h('span', {class: 'choice-hint', id: id + '-hint'}, c.hint)));
                  })));
    }
    if (items && items.length) {
      const shown = items.slice(0, 6);
      const rest = more || (items.length > shown.length ? `and ${items.length - shown.length} more` : null);
      body.push(h('ul', {class: 'dialog-list'},
                  shown.map((i) => h('li', {}, i)),
                  rest ? h('li', {class: 'more'}, rest) : null));
    }
    document.getElementById('confirm-body').replaceChildren(...body);
    const startsDangerous = show();
    const opener = document.activeElement;
    return new Promise((resolve) => {
      const finish = (answer) => {
        ok.onclick = null;
        cancel.onclick = null;
        dialog.onclose = null;
        if (dialog.open) dialog.close();
        returnFocus(opener);
        resolve(answer);
      };
      ok.onclick = () => finish(choices ? chosen : true);
      cancel.onclick = () => finish(false);
      dialog.onclose = () => finish(false);
      dialog.showModal();
      (startsDangerous || startOnCancel ? cancel : ok).focus();
    });
  }

  // Says why something failed: the plain words of `reason` ({title, text,
  // system}) and beneath them, when there are any, the system's own.
  function showDetails(reason) {
    const dialog = document.getElementById('details-dialog');
    document.getElementById('details-title').textContent = reason.title || 'Why';
    document.getElementById('details-text').textContent = `${reason.text}.`;
    document.getElementById('details-system').hidden = !reason.system;
    document.getElementById('details-system-text').textContent = reason.system || '';
    const opener = document.activeElement;
    const close = document.getElementById('details-close');
    close.onclick = () => dialog.close();
    dialog.onclose = () => {
      dialog.onclose = null;
      returnFocus(opener);
    };
    dialog.showModal();
    close.focus();
  }

  // Scrolls the dialog around `control` so that its buttons, which stay at
  // its bottom, do not lie over the control that has the keyboard focus.
  function keepAboveActions(control) {
    const dialog = control.closest('dialog');
    const actions = dialog && dialog.querySelector('.dialog-actions');
    if (!actions || actions.contains(control)) return;
    const covered = control.getBoundingClientRect().bottom + 8 - actions.getBoundingClientRect().top;
    if (covered > 0) dialog.scrollTop += covered;
  }

  const FIELD_ERRORS = {
    name: ['rule-name', 'rule-name-error'],
    namePattern: ['rule-pattern', 'rule-pattern-error'],
    timeValue: ['rule-age', 'rule-age-error'],
    timeUnit: ['rule-unit', 'rule-age-error'],
    sizeValue: ['rule-size', 'rule-size-error'],
    sizeUnit: ['rule-size-unit', 'rule-size-error'],
    appliesTo: ['rule-kind', 'rule-kind-error'],
    action: [null, 'rule-action-error'],
    form: [null, 'rule-form-error'],
  };

  // The rule editor: a form in a dialog. app.js reads the draft, validates
  // it and shows errors next to their fields.
  const ruleEditor = {
    setup(actions, handlers) {
      const box = document.getElementById('rule-actions');
      box.replaceChildren(...actions.map((a) => {
        const id = 'action-' + a.value;
        return h('div', {class: 'choice' + (a.danger ? ' danger' : '')},
                 h('input', {type: 'radio', name: 'action', id, value: a.value, 'aria-describedby': id + '-hint',
                             onchange: () => ruleEditor.clearError('action')}),
                 h('label', {for: id},
                   h('span', {class: 'choice-label'}, a.label),
                   h('span', {class: 'choice-hint', id: id + '-hint'}, a.hint)));
      }));
      const form = document.getElementById('rule-form');
      document.getElementById('rule-dialog').addEventListener('focusin', (e) => keepAboveActions(e.target));
      form.addEventListener('submit', (e) => {
        e.preventDefault();
        handlers.save();
      });
      document.getElementById('rule-cancel').addEventListener('click', () => ruleEditor.close());
      document.getElementById('rule-remove').addEventListener('click', () => handlers.remove());
      for (const [field, [inputId]] of Object.entries(FIELD_ERRORS)) {
        if (inputId) document.getElementById(inputId).addEventListener('input', () => ruleEditor.clearError(field));
      }
      // A pattern that would match nothing the user meant is named as it is typed.
      const pattern = document.getElementById('rule-pattern');
      pattern.addEventListener('input', () => {
        const problem = handlers.patternProblem(pattern.value);
        if (problem) ruleEditor.showErrors({namePattern: problem}, false);
      });
    },
    // `useFor`: {name} of the folder a new rule is offered for, or null;
    // `ageFrom`: what an age counts from here.
    open({title, values, canRemove, useFor, ageFrom}) {
      document.getElementById('rule-dialog-title').textContent = title;
      document.getElementById('rule-age-from').textContent = ageFrom;
      const form = document.getElementById('rule-form');
      form.elements.name.value = values.name;
      form.elements.namePattern.value = values.namePattern;
      form.elements.timeValue.value = values.timeValue;
      form.elements.timeUnit.value = values.timeUnit;
      form.elements.sizeValue.value = values.sizeValue;
      form.elements.sizeUnit.value = values.sizeUnit;
      form.elements.appliesTo.value = values.appliesTo;
      for (const radio of form.querySelectorAll('input[name="action"]')) radio.checked = radio.value === values.action;
      for (const field of Object.keys(FIELD_ERRORS)) ruleEditor.clearError(field);
      document.getElementById('rule-remove').hidden = !canRemove;
      document.getElementById('rule-use-field').hidden = !useFor;
      document.getElementById('rule-use').checked = Boolean(useFor);
      document.getElementById('rule-use-label').textContent = useFor ? `Use it for “${useFor.name}”` : '';
      ruleEditor.setBusy(false);
      document.getElementById('rule-dialog').showModal();
      form.elements.name.focus();
    },
    read() {
      const form = document.getElementById('rule-form');
      const checked = form.querySelector('input[name="action"]:checked');
      return {
        name: form.elements.name.value,
        namePattern: form.elements.namePattern.value,
        timeValue: form.elements.timeValue.value,
        timeUnit: form.elements.timeUnit.value,
        sizeValue: form.elements.sizeValue.value,
        sizeUnit: form.elements.sizeUnit.value,
        appliesTo: form.elements.appliesTo.value,
        action: checked ? checked.value : null,
        useHere: !document.getElementById('rule-use-field').hidden && document.getElementById('rule-use').checked,
      };
    },
    // Shows each error beside its field and, unless `focus` is false, puts
    // the focus on the first of those fields.
    showErrors(errors, focus = true) {
      let first = null;
      for (const [field, text] of Object.entries(errors)) {
        const [inputId, errorId] = FIELD_ERRORS[field] || [null, 'rule-name-error'];
        const p = document.getElementById(errorId);
        p.textContent = text;
        p.hidden = false;
        let input = null;
        if (inputId) {
          input = document.getElementById(inputId);
          input.setAttribute('aria-invalid', 'true');
        } else if (field === 'action') {
          input = document.querySelector('#rule-actions input');
        }
        if (!first && input) first = input;
      }
      if (first && focus) first.focus();
    },
    clearError(field) {
      const [inputId, errorId] = FIELD_ERRORS[field];
      if (inputId) document.getElementById(inputId).removeAttribute('aria-invalid');
      const p = document.getElementById(errorId);
      // The age field's message belongs to the number and the unit alike.
      if (field === 'timeUnit' || field === 'timeValue') {
        document.getElementById('rule-age').removeAttribute('aria-invalid');
        document.getElementById('rule-unit').removeAttribute('aria-invalid');
      }
      p.textContent = '';
      p.hidden = true;
    },
    setBusy(busy) {
      const save = document.getElementById('rule-save');
      save.disabled = busy;
      save.setAttribute('aria-busy', busy ? 'true' : 'false');
      save.textContent = busy ? 'Saving…' : 'Save rule';
      document.getElementById('rule-remove').disabled = busy;
    },
    close() {
      const dialog = document.getElementById('rule-dialog');
      if (dialog.open) dialog.close();
    },
  };

  window.quillmereRender = Object.freeze({render, renderRun, revealCard, updateSelection, refilter, focusFilter, focusAfter, confirm, showDetails, messageHeld,
                                          ruleEditor, requestFocus, requestFocusIfLost});
})();
