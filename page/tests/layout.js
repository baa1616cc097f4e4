// Checks of the page's layout by the geometry of what it shows, not by eye.
// Each check is one plain function of a document with nothing from outside
// it, so that any web view can run it: in Chromium `page.evaluate(fn)`, in
// another one the text `(${fn})(document)`. Each answers a list of
// problems, empty when the layout holds.
'use strict';

// The tables on screen: every column inside its table and its scroll box
// (no sideways scrolling), the Name column, where there is one, wider than
// any other, and in every row that is drawn every button whole and inside
// its cell, and no text cut unless a title on it or around it holds the
// whole text.
function tableProblems(doc) {
  const win = doc.defaultView;
  const problems = [];
  const slack = 0.5;
  const within = (inner, outer) => inner.left >= outer.left - slack && inner.right <= outer.right + slack;
  const describe = (el) => `${el.tagName.toLowerCase()}${el.className ? '.' + String(el.className).trim().split(/\s+/).join('.') : ''}` +
      ` “${(el.textContent || '').trim().slice(0, 40)}”`;
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 1 && r.height > 1 && win.getComputedStyle(el).visibility !== 'hidden';
  };
  // A title on the element or an ancestor inside the cell holds its whole text.
  const titled = (el, cell) => {
    const text = (el.textContent || '').trim();
    for (let e = el; e && e !== cell.parentElement; e = e.parentElement) {
      if (e.title && e.title.includes(text)) return true;
    }
    return false;
  };
  for (const table of doc.querySelectorAll('table')) {
    if (!table.getClientRects().length || table.closest('dialog:not([open])')) continue;
    const caption = table.querySelector('caption');
    const name = caption ? caption.textContent.trim() : describe(table);
    const box = table.getBoundingClientRect();
    const wrap = table.parentElement;
    const wrapBox = wrap.getBoundingClientRect();
    if (wrap.scrollWidth > wrap.clientWidth + 1) {
      problems.push(`${name}: the table is wider than its box (${wrap.scrollWidth} > ${wrap.clientWidth})`);
    }
    const heads = [...table.querySelectorAll('thead th')];
    for (const th of heads) {
      const r = th.getBoundingClientRect();
      if (r.width < 1) problems.push(`${name}: the column ${describe(th)} has no width`);
      if (!within(r, box) || !within(r, wrapBox)) {
        problems.push(`${name}: the column ${describe(th)} (${r.left}–${r.right}) lies outside the table ` +
                      `(${box.left}–${box.right}) or its box (${wrapBox.left}–${wrapBox.right})`);
      }
    }
    const nameHead = heads.find((th) => th.classList.contains('col-name'));
    if (nameHead) {
      const nameWidth = nameHead.getBoundingClientRect().width;
      for (const th of heads) {
        const width = th.getBoundingClientRect().width;
        if (th !== nameHead && width >= nameWidth) {
          problems.push(`${name}: the column ${describe(th)} (${width} px) is not narrower than Name (${nameWidth} px)`);
        }
      }
    }
    for (const cell of table.querySelectorAll('tbody td')) {
      if (!shown(cell)) continue;
      const cellBox = cell.getBoundingClientRect();
      for (const el of [cell, ...cell.querySelectorAll('*')]) {
        if (el.classList.contains('sr-only') || !shown(el)) continue;
        const r = el.getBoundingClientRect();
        const button = el.tagName === 'BUTTON';
        if (el !== cell && (!within(r, cellBox) || r.top < cellBox.top - slack || r.bottom > cellBox.bottom + slack)) {
          if (button || !titled(el, cell)) problems.push(`${name}: ${describe(el)} sticks out of its cell and is cut`);
          continue;
        }
        const cut = el.scrollWidth > el.clientWidth + 1 && win.getComputedStyle(el).overflowX !== 'visible';
        if (cut && (button || !titled(el, cell))) problems.push(`${name}: the text of ${describe(el)} is cut`);
      }
      for (const b of cell.querySelectorAll('button')) {
        if (shown(b) && (!within(b.getBoundingClientRect(), box) || !within(b.getBoundingClientRect(), wrapBox))) {
          problems.push(`${name}: ${describe(b)} lies outside the table`);
        }
      }
    }
  }
  return problems;
}

// The buttons of the main view and the messages: each inside the window
// and every box around it that cuts what sticks out, and its label whole.
function buttonProblems(doc) {
  const win = doc.defaultView;
  const problems = [];
  const slack = 0.5;
  for (const b of doc.querySelectorAll('#view button, #messages button, #notices button')) {
    const r = b.getBoundingClientRect();
    if (r.width <= 1 || r.height <= 1) continue;
    const label = `button “${b.textContent.trim().slice(0, 40)}”`;
    if (r.left < -slack || r.right > win.innerWidth + slack) problems.push(`${label} lies outside the window`);
    if (b.scrollWidth > b.clientWidth + 1) problems.push(`the label of ${label} is cut`);
    for (let e = b.parentElement; e && e !== doc.body; e = e.parentElement) {
      if (win.getComputedStyle(e).overflowX === 'visible') continue;
      const outer = e.getBoundingClientRect();
      if (r.left < outer.left - slack || r.right > outer.right + slack) {
        problems.push(`${label} is cut by the side of ${e.tagName.toLowerCase()}.${String(e.className).trim()}`);
        break;
      }
    }
  }
  return problems;
}

// The controls of the page that something else lies over where they can be
// seen: for each button, box and list, the middle of its part in view must
// hit the control itself.
function coveredControls(doc) {
  const win = doc.defaultView;
  const problems = [];
  const pane = doc.querySelector('.main-scroll');
  const view = pane ? pane.getBoundingClientRect() : {left: 0, top: 0, right: win.innerWidth, bottom: win.innerHeight};
  const controls = doc.querySelectorAll('#view button, #view input, #view select, .sidebar button');
  for (const c of controls) {
    if (c.closest('.sr-only')) continue;
    const r = c.getBoundingClientRect();
    if (r.width <= 1 || r.height <= 1) continue;
    // The part of the control that its own scroll boxes leave in view.
    let left = r.left;
    let top = r.top;
    let right = r.right;
    let bottom = r.bottom;
    for (let e = c.parentElement; e && e !== doc.body; e = e.parentElement) {
      if (win.getComputedStyle(e).overflow === 'visible') continue;
      const o = e.getBoundingClientRect();
      left = Math.max(left, o.left);
      top = Math.max(top, o.top);
      right = Math.min(right, o.right);
      bottom = Math.min(bottom, o.bottom);
    }
    if (c.closest('#view')) {
      left = Math.max(left, view.left);
      top = Math.max(top, view.top);
      right = Math.min(right, view.right);
      bottom = Math.min(bottom, view.bottom);
    }
    if (right - left < 2 || bottom - top < 2) continue;
    const hit = doc.elementFromPoint((left + right) / 2, (top + bottom) / 2);
    if (hit && hit !== c && !c.contains(hit) && !(c.labels && [...c.labels].some((l) => l.contains(hit)))) {
      problems.push(`${c.tagName.toLowerCase()} “${(c.textContent || c.getAttribute('aria-label') || '').trim().slice(0, 40)}” ` +
                    `is covered by ${hit.tagName.toLowerCase()}.${String(hit.className).trim()}`);
    }
  }
  return problems;
}

// The widths of the columns of the table whose caption is `caption`, by
// their class (col-name, col-status...).
function columnWidths(doc, caption) {
  const table = [...doc.querySelectorAll('table')].find(
      (t) => t.querySelector('caption') && t.querySelector('caption').textContent.trim() === caption);
  if (!table) return null;
  const widths = {};
  for (const th of table.querySelectorAll('thead th')) {
    const col = [...th.classList].find((c) => c.startsWith('col-')) || th.textContent.trim();
    widths[col] = Math.round(th.getBoundingClientRect().width);
  }
  return widths;
}

// The text of a script that answers every problem of the three checks
// above for the page's `document`, for any web view to evaluate.
function layoutScript() {
  return `(function (doc) {\n${tableProblems}\n${buttonProblems}\n${coveredControls}\n` +
      'return [].concat(tableProblems(doc), buttonProblems(doc), coveredControls(doc));\n})(document)';
}

module.exports = {tableProblems, buttonProblems, coveredControls, columnWidths, layoutScript};
