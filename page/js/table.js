// The results tables: a run's results, a preview, the waiting list and a
// report, each row of one height so that a table of 100,000 rows holds
// only the rows in view.
(function () {
  'use strict';

  const {h, busyButton} = window.quillmereDom;

  // A name relative to the watched folder on one line: when the cell is too
  // narrow the folders it lies in give way first (from their start), then
  // the start of its own name; its last characters always show. The cell's
  // title holds the whole path, and its label the name in one piece, which
  // the parts would otherwise break for assistive technology.
  function nameCell(r) {
    const {dir, head, tail, whole} = r.nameParts;
    // A right-to-left name in one isolated run, shortened at its end.
    if (whole) {
      return h('td', {class: 'col-name', title: r.path, 'aria-label': r.name},
               h('span', {class: 'name'}, h('bdi', {class: 'name-whole', dir: 'auto'}, whole)));
    }
    return h('td', {class: 'col-name', title: r.path, 'aria-label': r.name},
             h('span', {class: 'name'},
               dir ? h('span', {class: 'name-dir'}, h('span', {class: 'ltr'}, dir)) : null,
               head ? h('span', {class: 'name-head'}, head) : null,
               h('span', {class: 'name-tail'}, tail)));
  }

  // The status on the first line, with Retry beside a failure; below it Put
  // back, or why the entry failed and a button that shows the system's
  // own words.
  function statusCell(res, r, deleting, on) {
    const first = h('span', {class: 'line status-line'},
                    h('span', {class: `badge status status-${r.status}`}, r.statusLabel),
                    r.retryable ?
                        h('button', {type: 'button', class: 'button small row-button', disabled: deleting,
                                     'aria-label': `Retry deleting ${r.name}`, 'data-key': `retry:${res.key}:${r.path}`,
                                     onclick: () => on.retry(res.key, r.path)}, 'Retry') :
                        null);
    let second = null;
    if (r.puttable) {
      second = h('span', {class: 'line'},
                 busyButton({class: 'button small row-button', 'aria-label': `Put back ${r.name}`,
                             'data-key': `put-back:${res.key}:${r.path}`, onclick: () => on.putBackPath(r.path)},
                            'Put back', 'Put back', r.puttingBack));
    } else if (r.reason) {
      second = h('span', {class: 'line reason-line'},
                 h('button', {type: 'button', class: 'why', 'aria-label': r.reason.title,
                              'data-key': `why:${res.key}:${r.path}`, onclick: () => on.explain(r.reason)}, 'Why?'),
                 h('span', {class: 'reason', title: r.reason.text}, r.reason.text));
    }
    return h('td', {class: 'col-status'}, first, second);
  }

  function resultRow(res, r, deleting, on) {
    return h(
        'tr', {class: r.selected ? 'selected' : null},
        h('td', {class: 'col-select'},
          r.selectable ?
              h('input', {
                type: 'checkbox',
                checked: r.selected,
                disabled: deleting,
                'aria-label': `Select ${r.name}`,
                'data-key': `select:${res.key}:${r.path}`,
                onchange: (e) => on.setSelected(res.key, r.path, e.target.checked),
              }) :
              null),
        nameCell(r),
        h('td', {class: 'col-type'}, r.type),
        h('td', {class: 'col-rule'},
          h('span', {class: 'line rule-line', title: r.rule}, r.rule),
          h('span', {class: 'line action-line' + (r.actionDanger ? ' danger' : '')}, r.action)),
        res.sized ?
            h('td', {class: 'col-size'},
              h('span', {class: 'line'}, r.sizeText),
              h('span', {class: 'line age-line', title: r.ageTitle || null}, r.ageText)) :
            null,
        statusCell(res, r, deleting, on));
  }

  // ---- Tables of many rows --------------------------------------------------
  // Every row of a results table has the same height (ROW_HEIGHT, as
  // app.css gives it; measured again as the table scrolls), so the rows in
  // view follow from the scroll position. A table of more than
  // ALL_ROWS_UP_TO rows holds only those and a few either side, between two
  // spacer rows that take the height of the rest; the table tells assistive
  // technology the number of rows and each row's place.

  const ALL_ROWS_UP_TO = 200;
  const EXTRA_ROWS = 10;
  const ROW_HEIGHT = 44;
  const TABLE_HEIGHT = 484;

  const scrollPlaces = new Map(); // data-scroll-key -> {top, height}: where each table was last scrolled
  const shownTables = new Map();  // results key -> the table on screen, for updateRows

  function spacerRow(columns) {
    return h('tr', {class: 'spacer', 'aria-hidden': 'true'}, h('td', {colspan: columns}));
  }

  function resultsTable(res, caption, deleting, on) {
    const many = res.length > ALL_ROWS_UP_TO;
    const scrollKey = 'table:' + res.key;
    const tbody = h('tbody', {});
    const wrap = h('div', {class: 'table-wrap', 'data-scroll-key': scrollKey},
                   h('table', {class: 'results', 'aria-rowcount': many ? res.length + 1 : null},
                     h('caption', {class: 'sr-only'}, caption),
                     h('thead', {},
                       h('tr', {'aria-rowindex': many ? 1 : null},
                         h('th', {class: 'col-select', scope: 'col'}, h('span', {class: 'sr-only'}, 'Select')),
                         h('th', {class: 'col-name', scope: 'col'}, 'Name'),
                         h('th', {class: 'col-type', scope: 'col'}, 'Type'),
                         h('th', {class: 'col-rule', scope: 'col'}, 'Rule'),
                         res.sized ? h('th', {class: 'col-size', scope: 'col'}, 'Size · Age') : null,
                         h('th', {class: 'col-status', scope: 'col'}, 'Status'))),
                     tbody));
    const rows = new Map(); // row index -> tr on screen
    let current = res;
    const makeRow = (i) => {
      const tr = resultRow(current, current.rowAt(i), deleting, on);
      if (many) tr.setAttribute('aria-rowindex', String(i + 2));
      rows.set(i, tr);
      return tr;
    };
    shownTables.set(res.key, {
      // Ticks and counts change in place: the rows stay, and with them the focus.
      update(next) {
        current = next;
        for (const [i, tr] of rows) {
          const r = next.rowAt(i);
          tr.classList.toggle('selected', r.selected);
          const box = tr.querySelector('.col-select input');
          if (box) box.checked = r.selected;
        }
      },
    });
    if (!many) {
      for (let i = 0; i < res.length; i++) tbody.append(makeRow(i));
      return wrap;
    }

    const top = spacerRow(res.sized ? 6 : 5);
    const bottom = spacerRow(res.sized ? 6 : 5);
    tbody.append(top, bottom);
    let rowHeight = ROW_HEIGHT;
    let from = 0;
    let to = 0;
    // Shows the rows between scrollTop and scrollTop + height, adding and
    // removing rows at the edges so that the rows that stay keep their place.
    const draw = (scrollTop, height) => {
      const first = Math.max(0, Math.min(res.length, Math.floor(scrollTop / rowHeight) - EXTRA_ROWS));
      const end = Math.max(first, Math.min(res.length, Math.ceil((scrollTop + height) / rowHeight) + EXTRA_ROWS));
      if (first === from && end === to) return;
      for (const [i, tr] of rows) {
        if (i < first || i >= end) {
          tr.remove();
          rows.delete(i);
        }
      }
      let before = top.nextSibling;
      for (let i = first; i < end; i++) {
        const kept = rows.get(i);
        if (kept) {
          before = kept.nextSibling;
        } else {
          tbody.insertBefore(makeRow(i), before);
        }
      }
      top.firstChild.style.height = `${first * rowHeight}px`;
      bottom.firstChild.style.height = `${(res.length - end) * rowHeight}px`;
      from = first;
      to = end;
    };
    const place = scrollPlaces.get(scrollKey) || {top: 0, height: Math.max(TABLE_HEIGHT, window.innerHeight || 0)};
    draw(place.top, place.height);
    wrap.addEventListener('scroll', () => {
      // The rows' real height, as the style gave it, from the space they take.
      const shown = to - from;
      const measured = shown ? (bottom.offsetTop - top.offsetTop - top.offsetHeight) / shown : 0;
      if (measured > 0 && Math.abs(measured - rowHeight) > 0.01) {
        rowHeight = measured;
        from = to = -1;
      }
      scrollPlaces.set(scrollKey, {top: wrap.scrollTop, height: wrap.clientHeight});
      draw(wrap.scrollTop, wrap.clientHeight);
    }, {passive: true});
    return wrap;
  }

  // Shows a new selection of the table res.key in its rows on screen.
  function updateRows(res) {
    const table = shownTables.get(res.key);
    if (table) table.update(res);
  }

  // Forgets where the table of the results `key` was scrolled: it is
  // drawn next from its top.
  function forgetPlace(key) {
    scrollPlaces.delete('table:' + key);
  }

  // Forgets the tables on screen, before the page is drawn again.
  function forgetShown() {
    shownTables.clear();
  }

  window.quillmereTable = Object.freeze({resultsTable, updateRows, forgetShown, forgetPlace});
})();
