// The small tools the page's scripts build the DOM with. Text goes in
// through textContent only.
(function () {
  'use strict';

  const BOOLEAN_PROPS = new Set(['checked', 'disabled', 'hidden']);

  // h('button', {class: 'x', onclick: f, 'aria-label': 'y'}, 'text', child...)
  function h(tag, props, ...children) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') {
        el.className = v;
      } else if (k.startsWith('on')) {
        el.addEventListener(k.slice(2), v);
      } else if (BOOLEAN_PROPS.has(k) || k === 'value') {
        el[k] = v;
      } else {
        el.setAttribute(k, v === true ? '' : String(v));
      }
    }
    for (const c of children.flat(Infinity)) {
      if (c === null || c === undefined || c === false) continue;
      el.append(c instanceof Node ? c : String(c));
    }
    return el;
  }

  let uid = 0;
  function newId(prefix) {
    uid += 1;
    return `${prefix}-${uid}`;
  }

  function busyButton(props, label, busyLabel, isBusy) {
    return h('button', Object.assign({type: 'button'}, props, {
                       disabled: props.disabled || isBusy,
                       'aria-busy': isBusy ? 'true' : null,
                     }),
             isBusy ? h('span', {class: 'spinner', 'aria-hidden': 'true'}) : null,
             isBusy ? busyLabel : label);
  }

  // The element whose data-key is `key`, or null.
  function findKey(key) {
    return [...document.querySelectorAll('[data-key]')].find((e) => e.dataset.key === key) || null;
  }

  window.quillmereDom = Object.freeze({h, newId, busyButton, findKey});
})();
