// The History view: the space each run freed, and the items that can be
// put back.
(function () {
  'use strict';

  const {h, busyButton} = window.quillmereDom;

  // A table of a few rows, all on screen: `columns` [{class, label}], each
  // row's cells [{text or node, title}] in their order.
  function plainTable(caption, columns, rows) {
    return h('div', {class: 'table-wrap history-table-wrap'},
             h('table', {class: 'results history-table'},
               h('caption', {class: 'sr-only'}, caption),
               h('thead', {}, h('tr', {}, columns.map((c) => h('th', {class: c.class, scope: 'col'}, c.label)))),
               h('tbody', {}, rows.map((cells) => h('tr', {}, cells.map(
                   (cell, i) => h('td', {class: columns[i].class, title: cell.title || null}, cell.content)))))));
  }

  // "Runs 51–100 of 177, newest first", with buttons to the newer and
  // older pages. A button with no page behind it stays, marked unavailable,
  // so that the keyboard focus stays on it.
  function pager(p, on) {
    if (!p) return null;
    const go = (to, which, label) => h('button', {
      type: 'button', class: 'button small', 'data-key': `page:${p.which}:${which}`,
      'aria-disabled': to ? null : 'true', onclick: () => {
        if (to) on.historyPage(p.which, to.page);
      }}, label);
    return h('div', {class: 'pages'}, h('span', {class: 'hint'}, p.text),
             go(p.newer, 'newer', p.newerLabel), go(p.older, 'older', p.olderLabel));
  }

  // A day and a time of day, each kept on one line.
  function when(parts) {
    return parts.map((p, i) => [i ? ' ' : null, h('span', {class: 'when-part'}, p)]);
  }

  function historyView(vm, hv, on) {
    const head = h('header', {class: 'folder-head'},
                   h('div', {class: 'folder-title'},
                     h('h1', {tabindex: '-1', 'data-key': 'history-heading'}, 'History'),
                     h('p', {class: 'hint'}, 'What your rules and confirmations deleted, moved to the Trash ' +
                       'and put back, in every folder.')));
    if (!hv.loaded) return [head, h('p', {class: 'loading'}, 'Loading…')];
    const runs = hv.runs.length ?
        plainTable('Space freed by each run',
                   [{class: 'col-when', label: 'When'}, {class: 'col-folder', label: 'Folder'},
                    {class: 'col-done', label: 'What was done'}, {class: 'col-freed', label: 'Freed'},
                    {class: 'col-put', label: h('span', {class: 'sr-only'}, 'Put back')}],
                   hv.runs.map((r) => [
                     {content: when(r.when)}, {content: r.folderName, title: r.folderPath},
                     {content: r.summary}, {content: r.freedText},
                     {content: r.inTrash ?
                         busyButton({class: 'button small', 'aria-label': r.putBackLabel, title: r.putBackLabel,
                                     'data-key': 'put-back-run:' + r.key, onclick: () => on.putBackRun(r.key)},
                                    'Put back all', 'Put back all', r.busy) :
                         null},
                   ])) :
        h('p', {class: 'hint'}, 'Nothing has been deleted or moved to the Trash yet.');
    const freed = h('section', {class: 'card', 'aria-labelledby': 'freed-title'},
                    h('div', {class: 'card-head'},
                      h('h2', {id: 'freed-title'}, 'Space freed'),
                      h('span', {class: 'hint'}, 'Items in the Trash take their space until the Trash is emptied.')),
                    h('p', {class: 'freed-total'}, hv.totalText),
                    hv.unknownText ? h('p', {class: 'hint'}, hv.unknownText) : null,
                    runs,
                    pager(hv.runPages, on));
    const items = hv.trash.length ?
        plainTable('Items that can be put back',
                   [{class: 'col-name', label: 'Name'}, {class: 'col-folder', label: 'Folder'},
                    {class: 'col-when', label: 'Moved'}, {class: 'col-size', label: 'Size'},
                    {class: 'col-put-one', label: h('span', {class: 'sr-only'}, 'Put back')}],
                   hv.trash.map((t) => [
                     {content: [t.nameParts.dir ? h('span', {class: 'name-folders'}, t.nameParts.dir) : null,
                                t.nameParts.whole || t.nameParts.head + t.nameParts.tail],
                      title: t.path},
                     {content: t.folderName, title: t.folderPath}, {content: when(t.when)}, {content: t.sizeText},
                     {content: busyButton({class: 'button small', 'aria-label': `Put back ${t.name}`,
                                           'data-key': 'put-back:history:' + t.path,
                                           onclick: () => on.putBack(t.entry)},
                                          'Put back', 'Put back', t.busy)},
                   ])) :
        h('p', {class: 'hint'}, 'Nothing that Quillmere moved to the Trash is still there.');
    const trash = h('section', {class: 'card', 'aria-labelledby': 'trash-title'},
                    h('div', {class: 'card-head'},
                      h('h2', {id: 'trash-title'}, 'In the Trash'),
                      h('span', {class: 'hint'}, 'Put an item back where it was, as long as nothing stands there.')),
                    items,
                    pager(hv.trashPages, on));
    return [head, freed, trash];
  }

  window.quillmereHistoryView = Object.freeze({historyView});
})();
