// The cards around results tables: a run's, a preview's, the waiting list,
// the background reports; their counts, the controls that confirm entries
// and the progress of a confirmation; and what a scan could not read,
// said where the results go. Text goes in through textContent only.
(function () {
  'use strict';

  const {h, newId, busyButton, findKey} = window.quillmereDom;
  const T = window.quillmereTable;

  // A card around a results table: the last run's results, or the entries
  // that background runs hold for the user, each once.
  // Results whose rules have changed since, or too many to be kept over a
  // restart, say so above their table.
  function resultsCard(vm, res, on, {id, title, caption, close, card}) {
    return h('section', {class: 'card', 'aria-labelledby': id, 'data-card': card},
             h('div', {class: 'card-head'},
               h('h2', {id}, title),
               h('span', {class: 'hint'}, res.when),
               close ? h('span', {class: 'spacer'}) : null,
               close ? h('button', {type: 'button', class: 'button quiet small', 'data-key': 'close:' + res.key,
                                    onclick: close}, 'Close') : null),
             res.outOfDate ? h('p', {class: 'card-note warn out-of-date', role: 'status'}, res.outOfDate) : null,
             res.unkept ? h('p', {class: 'card-note', role: 'status'}, res.unkept) : null,
             resultsBlock(vm, res, on, caption));
  }

  // A run too large to be kept over a restart: what it found, and that it
  // is gone.
  function unkeptCard(f, on) {
    return h('section', {class: 'card', 'aria-labelledby': 'unkept-title'},
             h('div', {class: 'card-head'}, h('h2', {id: 'unkept-title'}, 'Results')),
             h('div', {class: 'card-note warn', role: 'status'},
               h('p', {}, f.unkept.text),
               h('button', {type: 'button', class: 'button quiet small', 'data-key': 'unkept-dismiss',
                            onclick: () => on.forgetUnkept(f.path)}, 'Dismiss')));
  }

  function reportsCard(vm, f, on) {
    let body;
    if (!f.reports.length) {
      body = h('p', {class: 'hint'},
               'No background reports yet. When a background run of this folder finds something, ' +
                   'its report appears here.');
    } else {
      body = h('ul', {class: 'reports'}, f.reports.map((r) => {
        const bodyId = newId('report');
        return h(
            'li', {class: 'report' + (r.unseen ? ' unseen' : '') + (r.open ? ' open' : '')},
            h('button', {
                type: 'button',
                class: 'report-toggle',
                'aria-expanded': r.open ? 'true' : 'false',
                'aria-controls': bodyId,
                'data-key': 'report:' + r.key,
                onclick: () => on.toggleReport(r.key),
              },
              h('span', {class: 'chevron', 'aria-hidden': 'true'}),
              h('span', {class: 'report-title'}, `Report of ${r.title}`),
              r.unseen ? h('span', {class: 'badge new'}, 'New') : null,
              h('span', {class: 'report-summary'}, r.summary)),
            h('div', {class: 'report-body', id: bodyId, hidden: !r.open},
              r.open ? resultsBlock(vm, r.results, on, `Report of ${r.title}`) : null));
      }));
    }
    return h('section', {class: 'card', 'aria-labelledby': 'reports-title'},
             h('div', {class: 'card-head'}, h('h2', {id: 'reports-title'}, 'Background reports')),
             body);
  }

  // A results table with counts and, where entries can be confirmed, the
  // controls to delete them and to try failed ones again; while a
  // confirmation runs, its progress and a Cancel button in their place.
  // A run under way, or whose table is still read, says so above its first
  // rows, with nothing to select.
  function resultsBlock(vm, res, on, caption) {
    const deleting = vm.busy.has('delete:' + res.key);
    if (res.reading) {
      return h('div', {class: 'results-block'},
               h('div', {class: 'counts-row'}, h('p', {class: 'hint', role: 'status'}, res.reading)),
               // Until the first rows come, the room that their table takes.
               res.length ? T.resultsTable(res, caption, deleting, on) :
                   h('div', {class: 'table-wrap awaited', 'aria-hidden': 'true'}));
    }
    const unread = unreadableNotes(res, on);
    if (!res.total) {
      // A folder that could not be read has no results, which is not "nothing matched".
      if (res.unreadable && res.unreadable.top) return h('div', {class: 'results-block'}, unread);
      return h('div', {class: 'empty-result'},
               unread,
               h('p', {class: 'empty-title'}, 'Nothing matched.'),
               h('p', {class: 'hint'}, res.emptyText));
    }
    const filterId = newId('filter');
    const counts = h('div', {class: 'counts-row'},
                     h('ul', {class: 'counts', 'aria-label': 'Counts by status'},
                       res.counts.map((c) => h('li', {class: `badge status status-${c.status}`}, c.text))),
                     res.totalText ? h('span', {class: 'total-size'}, res.totalText) : null,
                     h('span', {class: 'spacer'}),
                     h('span', {class: 'filter'},
                       h('label', {for: filterId, class: 'sr-only'}, 'Filter by name or path'),
                       h('input', {type: 'search', id: filterId, class: 'filter-box', placeholder: 'Filter by name',
                                   value: res.filter.text, autocomplete: 'off', spellcheck: 'false',
                                   'data-key': 'filter:' + res.key, 'data-filter': res.key,
                                   oninput: (e) => on.filter(res.key, e.target.value)}),
                       h('span', {class: 'filter-count hint', role: 'status', 'data-filter-count': res.key},
                         res.filter.countText)),
                     h('label', {class: 'sort'}, 'Sort by ',
                       h('select', {'data-key': 'sort:' + res.key, onchange: (e) => on.sortBy(res.key, e.target.value)},
                         res.sorts.map((o) => h('option', {value: o.value, selected: o.value === res.sortBy},
                                                o.label)))));
    const note = res.note ?
        h('div', {class: 'note ' + res.note.kind, role: res.note.kind === 'error' ? 'alert' : 'status'},
          h('p', {}, res.note.text),
          h('button', {type: 'button', class: 'button quiet small', 'data-key': 'note-dismiss:' + res.key,
                       onclick: () => on.dismissNote(res.key)}, 'Dismiss')) :
        null;
    let toolbar = null;
    if (res.progress) {
      toolbar = progressBar(res, on);
    } else if (res.pendingCount || res.failedCount > 1) {
      toolbar = h('div', {class: 'toolbar', role: 'group', 'aria-label': 'Pending deletions'},
                  h('span', {class: 'toolbar-label'}, res.pendingCount ? res.pendingText : res.failedText),
                  h('span', {class: 'spacer'}),
                  res.failedCount > 1 ?
                      busyButton({class: 'button small', 'data-key': 'retry-all:' + res.key,
                                  onclick: () => on.retryFailed(res.key)},
                                 res.retryLabel, 'Retrying…', deleting) :
                      null,
                  res.pendingCount ? [
                    h('button', {type: 'button', class: 'button small', disabled: deleting,
                                 'data-key': 'select-all:' + res.key, onclick: () => on.selectAll(res.key)},
                      'Select all'),
                    h('button', {type: 'button', class: 'button small', disabled: deleting,
                                 'data-key': 'select-none:' + res.key, onclick: () => on.selectNone(res.key)},
                      'Select none'),
                    busyButton({
                        class: 'button small danger',
                        'data-key': 'delete:' + res.key,
                        disabled: !res.selectedCount,
                        onclick: () => on.deleteSelected(res.key),
                      }, res.deleteLabel, 'Deleting…', deleting),
                  ] : null);
    }
    shownBlocks.set(res.key, {caption, deleting, on});
    return h('div', {class: 'results-block'}, unread, counts, note, toolbar, tableOrNone(res, caption, deleting, on));
  }

  // The context each results table on screen was made in, for refilter.
  const shownBlocks = new Map(); // results key -> {caption, deleting, on}

  // The table of `res`, or what says its filter lets nothing through.
  function tableOrNone(res, caption, deleting, on) {
    if (!res.length && res.filter.noneText) {
      return h('p', {class: 'filter-none hint', 'data-filter-none': res.key}, res.filter.noneText);
    }
    return T.resultsTable(res, caption, deleting, on);
  }

  // The results of the view model `vm` whose key is `key`, or null.
  function resultsIn(vm, key) {
    const f = vm.folder;
    if (!f) return null;
    const all = [f.run, f.preview, f.waiting].concat(f.reports.map((r) => r.results));
    return all.find((res) => res && res.key === key) || null;
  }

  // Shows the rows of the results `key` of `vm` that its filter now lets
  // through, and their count, in place of the table on screen: the filter
  // box, and with it the caret and the focus, stays as it is. The table
  // starts at its top. False when that table is not on screen.
  function refilter(vm, key) {
    const res = resultsIn(vm, key);
    const shown = res && shownBlocks.get(res.key);
    const old = [...document.querySelectorAll('[data-scroll-key], [data-filter-none]')].find(
        (e) => e.dataset.scrollKey === 'table:' + res.key || e.dataset.filterNone === res.key);
    if (!res || !shown || !old) return false;
    T.forgetPlace(res.key);
    old.replaceWith(tableOrNone(res, shown.caption, shown.deleting, shown.on));
    const count = [...document.querySelectorAll('[data-filter-count]')].find((e) => e.dataset.filterCount === res.key);
    if (count) count.textContent = res.filter.countText;
    return true;
  }

  // What the scan behind `res` could not read, in words, where its results
  // go: the watched folder itself, and the folders inside it with their
  // paths and reasons behind Details.
  function unreadableNotes(res, on) {
    const u = res.unreadable;
    if (!u) return null;
    return [
      u.top ? h('div', {class: 'card-note warn unreadable', role: 'alert', 'data-unreadable': 'folder'},
                h('p', {class: 'unreadable-title'}, u.top.text),
                h('p', {}, u.top.advice)) : null,
      u.inside ? h('div', {class: 'card-note warn unreadable', role: 'status', 'data-unreadable': 'inside'},
                   h('p', {}, `${u.inside.text} ${u.inside.advice}`),
                   h('button', {
                     type: 'button', class: 'button quiet small', 'data-key': 'unreadable-details:' + res.key,
                     onclick: () => on.explain({
                       title: 'Folders Quillmere could not look into',
                       text: u.inside.text.replace(/\.$/, ''),
                       system: u.inside.details.map((d) => `${d.name}: ${d.reason}`).join('\n'),
                     }),
                   }, 'Details…')) : null,
    ];
  }

  // "Deleting 1,501 of 20,000: name", how much is done, and Cancel, which
  // stops once the entries on their way are answered.
  function progressBar(res, on) {
    const p = res.progress;
    return h('div', {class: 'toolbar progress', role: 'group', 'aria-label': 'Deletion under way'},
             h('span', {class: 'toolbar-label progress-text'}, p.text),
             h('progress', {max: p.total, value: p.done, 'aria-label': 'Entries answered'}),
             h('button', {type: 'button', class: 'button small', 'data-key': 'cancel-delete:' + res.key,
                          disabled: p.stopping, onclick: () => on.cancelDeletion(res.key)},
               p.stopping ? 'Stopping…' : 'Cancel'));
  }


  // Shows a new selection of the table res.key in its rows on screen and
  // on its Delete button, leaving the rest of the page as it is.
  function updateSelection(res) {
    T.updateRows(res);
    const button = findKey('delete:' + res.key);
    if (button && button.getAttribute('aria-busy') !== 'true') {
      button.textContent = res.deleteLabel;
      button.disabled = !res.selectedCount;
    }
  }

  // Puts the keyboard focus in the filter box of the results table in
  // view (the first one on the page when none is), its text selected;
  // false when no table has one.
  function focusFilter() {
    const boxes = [...document.querySelectorAll('input[data-filter]')];
    const inView = boxes.find((box) => {
      const r = box.getBoundingClientRect();
      return r.bottom > 0 && r.top < window.innerHeight;
    });
    const box = inView || boxes[0];
    if (!box) return false;
    box.focus();
    box.select();
    return true;
  }

  window.quillmereResultsCards = Object.freeze({focusFilter, resultsCard, unkeptCard, reportsCard, resultsBlock, updateSelection,
                                                refilter});
})();
