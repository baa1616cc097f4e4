// The test agent inside the real window's page (window_host.js loads it at
// the start of every page load through the window's test hook): it finds
// elements by role, name, text, label or CSS as Playwright's locators do,
// reports their state and place for the host's real mouse clicks, runs the
// host's functions, and tells the host about page loads, bridge calls and
// errors. Everything it says goes to the host as a page message {"test": X}.
// This file is never loaded by the page itself.
'use strict';

// tapAnswers: bridge_tap.js's, passed in with the agent's source.
function quillmereTestAgent({recordCalls}, tapAnswers) {
  if (window.__quillmereTest) return;
  const handler = () => window.webkit.messageHandlers.quillmereHost;
  // As bridge.js does: the window's toolkit garbles non-ASCII message text.
  const ascii = (value) => JSON.stringify(value).replace(
      /[\u007f-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
  const post = (message) => handler().postMessage(ascii({test: message}));

  // ---- Loads, errors and bridge calls -------------------------------------

  window.addEventListener('load', () => post({event: 'loaded'}));
  // Where the page's own scripts threw, when the web view tells.
  window.addEventListener('error', (e) => post({event: 'problem', text: `page error: ${e.message}` +
      (e.filename ? ` (${e.filename}:${e.lineno}:${e.colno})` : '') + (e.error && e.error.stack ? `\n${e.error.stack}` : '')}));
  window.addEventListener('unhandledrejection',
                          (e) => post({event: 'problem', text: `page error: ${e.reason && e.reason.message}`}));
  const consoleError = console.error.bind(console);
  console.error = (...args) => {
    post({event: 'problem', text: `console error: ${args.map(String).join(' ')}`});
    consoleError(...args);
  };

  // The page's calls and the host's answers, as the harness records them.
  if (recordCalls) {
    const real = {postMessage: (text) => handler().postMessage(text)};
    Object.defineProperty(window, 'quillmereHost', {
      configurable: true,
      get: () => ({postMessage(text) {
        post({event: 'call', text});
        real.postMessage(text);
      }}),
      set() {},
    });
    let parts = [];
    tapAnswers({
      onPart: (text) => parts.push(text),
      onAnswer(head, text) {
        const whole = parts.join('') + text;
        parts = [];
        post({event: 'answer', id: head.id, ok: head.ok, value: head.json ? JSON.parse(whole) : whole});
      },
    });
  }

  // The real pointer as the page last saw it, the trusted clicks it has
  // seen, and the last few mouse events (for a click that went astray).
  let pointer = null;
  let clicks = 0;
  const seen = [];
  window.addEventListener('mousemove', (e) => {
    if (e.isTrusted) pointer = {x: e.clientX, y: e.clientY};
  }, true);
  for (const type of ['mousedown', 'mouseup', 'click']) {
    window.addEventListener(type, (e) => {
      if (!e.isTrusted) return;
      if (type === 'click') clicks += 1;
      seen.push(`${type} at ${e.clientX}, ${e.clientY} on ${e.target.outerHTML.slice(0, 80)}`);
      if (seen.length > 6) seen.shift();
    }, true);
  }

  // ---- Roles and names ----------------------------------------------------

  const norm = (text) => String(text || '').replace(/\s+/g, ' ').trim();

  function implicitRole(el) {
    const tag = el.localName;
    if (/^h[1-6]$/.test(tag)) return 'heading';
    switch (tag) {
      case 'button': return 'button';
      case 'a': return el.hasAttribute('href') ? 'link' : null;
      case 'input': {
        const type = (el.getAttribute('type') || 'text').toLowerCase();
        if (['button', 'submit', 'reset', 'image'].includes(type)) return 'button';
        if (type === 'checkbox') return 'checkbox';
        if (type === 'radio') return 'radio';
        if (type === 'range') return 'slider';
        if (type === 'number') return 'spinbutton';
        if (type === 'hidden') return null;
        return el.hasAttribute('list') ? 'combobox' : type === 'search' ? 'searchbox' : 'textbox';
      }
      case 'textarea': return 'textbox';
      case 'select': return el.multiple || el.size > 1 ? 'listbox' : 'combobox';
      case 'option': return 'option';
      case 'table': return 'table';
      case 'tr': return 'row';
      case 'td': return 'cell';
      case 'th': return el.getAttribute('scope') === 'row' ? 'rowheader' : 'columnheader';
      case 'thead': case 'tbody': case 'tfoot': return 'rowgroup';
      case 'ul': case 'ol': return 'list';
      case 'li': return 'listitem';
      case 'dialog': return 'dialog';
      case 'nav': return 'navigation';
      case 'main': return 'main';
      case 'aside': return 'complementary';
      case 'form': return 'form';
      case 'fieldset': return 'group';
      case 'progress': return 'progressbar';
      case 'output': return 'status';
      case 'p': return 'paragraph';
      case 'hr': return 'separator';
      case 'img': return el.getAttribute('alt') === '' ? 'presentation' : 'img';
      case 'section': return el.hasAttribute('aria-label') || el.hasAttribute('aria-labelledby') ? 'region' : null;
      default: return null;
    }
  }

  function roleOf(el) {
    const explicit = norm(el.getAttribute('role')).split(' ')[0];
    return explicit || implicitRole(el);
  }

  // Hidden from assistive technology: not displayed, invisible, or inside
  // something aria-hidden.
  function hiddenForAria(el) {
    if (!el.isConnected) return true;
    if (getComputedStyle(el).visibility !== 'visible') return true;
    for (let e = el; e; e = e.parentElement) {
      if (e.getAttribute('aria-hidden') === 'true' || e.hidden) return true;
      if (getComputedStyle(e).display === 'none') return true;
    }
    return false;
  }

  const NAME_FROM_CONTENT = new Set([
    'button', 'cell', 'checkbox', 'columnheader', 'gridcell', 'heading', 'link', 'menuitem', 'menuitemcheckbox',
    'menuitemradio', 'option', 'radio', 'row', 'rowheader', 'switch', 'tab', 'tooltip', 'treeitem',
  ]);

  function contentText(el) {
    let text = '';
    for (const node of el.childNodes) {
      if (node.nodeType === Node.TEXT_NODE) {
        text += node.data;
      } else if (node.nodeType === Node.ELEMENT_NODE) {
        const style = getComputedStyle(node);
        if (node.getAttribute('aria-hidden') === 'true' || style.display === 'none') continue;
        const inner = norm(node.getAttribute('aria-label')) || contentText(node);
        text += style.display.startsWith('inline') ? inner : ` ${inner} `;
      }
    }
    return text;
  }

  function nameOf(el) {
    const labelledBy = norm(el.getAttribute('aria-labelledby'));
    if (labelledBy) {
      return norm(labelledBy.split(' ').map((id) => {
        const target = document.getElementById(id);
        return target ? norm(target.getAttribute('aria-label')) || contentText(target) : '';
      }).join(' '));
    }
    const label = norm(el.getAttribute('aria-label'));
    if (label) return label;
    if (el.labels && el.labels.length) return norm([...el.labels].map(contentText).join(' '));
    if (el.localName === 'input' && ['button', 'submit', 'reset'].includes(el.type)) return norm(el.value);
    if (el.localName === 'img') return norm(el.getAttribute('alt') || el.getAttribute('title'));
    if (el.localName === 'table' && el.caption) return norm(contentText(el.caption));
    if (el.localName === 'fieldset') {
      const legend = el.querySelector(':scope > legend');
      if (legend) return norm(contentText(legend));
    }
    if (NAME_FROM_CONTENT.has(roleOf(el))) return norm(contentText(el));
    return norm(el.getAttribute('title'));
  }

  // Playwright's matching: a pattern {source, flags} as a regular
  // expression; a text, by default, as a part of the text in any letter
  // case, with exact as the whole text.
  function matches(text, pattern, exact) {
    if (pattern && typeof pattern === 'object') return new RegExp(pattern.source, pattern.flags).test(text);
    const want = norm(pattern);
    return exact ? norm(text) === want : norm(text).toLowerCase().includes(want.toLowerCase());
  }

  // ---- Locators -----------------------------------------------------------

  function below(roots) {
    const found = new Set();
    for (const root of roots) for (const el of root.querySelectorAll('*')) found.add(el);
    return [...found];
  }

  function inOrder(elements) {
    return [...new Set(elements)].sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
  }

  const SKIPPED = new Set(['script', 'style', 'head', 'title', 'meta', 'link', 'template']);

  function step(roots, s) {
    switch (s.kind) {
      case 'css':
        return inOrder(roots.flatMap((r) => [...r.querySelectorAll(s.css)]));
      case 'role':
        return below(roots).filter((el) => {
          if (roleOf(el) !== s.role || hiddenForAria(el)) return false;
          if (s.level !== undefined && Number(el.localName.slice(1)) !== s.level &&
              Number(el.getAttribute('aria-level')) !== s.level) return false;
          if (s.checked !== undefined && isChecked(el) !== s.checked) return false;
          return s.name === undefined || matches(nameOf(el), s.name, s.exact);
        });
      case 'text': {
        const hits = below(roots).filter((el) => !SKIPPED.has(el.localName) && matches(el.textContent, s.text, s.exact));
        // The innermost elements that hold the text.
        return hits.filter((el) => !hits.some((other) => other !== el && el.contains(other)));
      }
      case 'label':
        return below(roots).filter((el) => {
          if (!['input', 'select', 'textarea', 'button'].includes(el.localName) && !el.hasAttribute('aria-label') &&
              !el.hasAttribute('aria-labelledby')) return false;
          const labels = [el.getAttribute('aria-label'),
                          ...(el.labels ? [...el.labels].map((l) => l.textContent) : [])];
          const by = norm(el.getAttribute('aria-labelledby'));
          if (by) labels.push(by.split(' ').map((id) => (document.getElementById(id) || {}).textContent || '').join(' '));
          return labels.some((l) => l && matches(l, s.text, s.exact));
        });
      case 'filter':
        return roots.filter((el) => matches(el.textContent, s.hasText, false));
      case 'nth': {
        const el = s.index < 0 ? roots[roots.length + s.index] : roots[s.index];
        return el ? [el] : [];
      }
      default:
        throw new Error(`unknown locator step ${s.kind}`);
    }
  }

  function resolve(steps) {
    let found = [document.documentElement];
    let first = true;
    for (const s of steps) {
      // The first step searches the whole document, the root included.
      found = first && s.kind !== 'nth' && s.kind !== 'filter' ?
          step([document], s) : step(found, s);
      first = false;
    }
    return found;
  }

  function one(steps, describe) {
    const found = resolve(steps);
    if (found.length > 1) throw new Error(`strict mode violation: ${describe} matches ${found.length} elements`);
    return found[0] || null;
  }

  function isChecked(el) {
    if (el.localName === 'input' && (el.type === 'checkbox' || el.type === 'radio')) return el.checked;
    return el.getAttribute('aria-checked') === 'true';
  }

  function isDisabled(el) {
    if (el.disabled) return true;
    const fieldset = el.closest('fieldset[disabled]');
    return Boolean(fieldset) || el.getAttribute('aria-disabled') === 'true';
  }

  function isVisible(el) {
    if (!el || !el.isConnected) return false;
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(el).visibility === 'visible';
  }

  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

  // Waits until check() answers something other than undefined, checking
  // once a frame, and resolves with that; rejects after `timeout` ms.
  async function until(check, timeout, what) {
    const end = performance.now() + timeout;
    for (;;) {
      let problem = null;
      try {
        const answer = check();
        if (answer !== undefined) return answer;
      } catch (e) {
        if (/strict mode violation/.test(e.message)) throw e;
        problem = e;
      }
      if (performance.now() > end) {
        throw new Error(`Timed out after ${timeout} ms waiting for ${what}${problem ? `: ${problem.message}` : ''}`);
      }
      await frame();
    }
  }

  // Where to click an element that is visible, enabled, still and on top
  // at its middle, scrolled into view: {x, y, clicks}.
  async function clickPoint(steps, describe, timeout, {enabled = true} = {}) {
    let last = null;
    return until(() => {
      const el = one(steps, describe);
      if (!el || !isVisible(el) || (enabled && isDisabled(el))) return undefined;
      const view = {width: document.documentElement.clientWidth, height: document.documentElement.clientHeight};
      let box = el.getBoundingClientRect();
      if (box.top < 0 || box.left < 0 || box.bottom > view.height || box.right > view.width) {
        el.scrollIntoView({block: 'center', inline: 'center'});
        box = el.getBoundingClientRect();
      }
      const x = Math.round(box.left + box.width / 2);
      const y = Math.round(box.top + box.height / 2);
      const still = last && last.x === x && last.y === y;
      last = {x, y};
      if (!still) return undefined;
      const hit = document.elementFromPoint(x, y);
      if (!hit || !(el === hit || el.contains(hit) || (el.labels && [...el.labels].some((l) => l.contains(hit))))) {
        throw new Error(`${describe} is covered by ${hit ? hit.outerHTML.slice(0, 120) : 'nothing'} at ${x}, ${y}`);
      }
      return {x, y, clicks, pointer};
    }, timeout, `${describe} to be visible, enabled and uncovered`);
  }

  function setValue(el, value) {
    const prototype = el.localName === 'select' ? HTMLSelectElement.prototype :
        el.localName === 'textarea' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
  }

  // What the host asks about a locator ({steps, describe}).
  const locatorOps = {
    count: ({steps}) => resolve(steps).length,
    async waitFor({steps, describe}, {state = 'visible', timeout}) {
      return until(() => {
        const found = resolve(steps);
        const el = found[0];
        const ok = state === 'attached' ? Boolean(el) : state === 'detached' ? !el :
            state === 'visible' ? isVisible(el) : !isVisible(el);
        return ok ? null : undefined;
      }, timeout, `${describe} to be ${state}`);
    },
    async read({steps, describe}, {what, name, timeout}) {
      const el = await until(() => one(steps, describe) || undefined, timeout, `${describe} to be attached`);
      switch (what) {
        case 'innerText': return el.innerText;
        case 'textContent': return el.textContent;
        case 'inputValue': return el.value;
        case 'attribute': return el.getAttribute(name);
        case 'checked': return isChecked(el);
        case 'disabled': return isDisabled(el);
        case 'box': {
          const b = el.getBoundingClientRect();
          return {x: b.left, y: b.top, width: b.width, height: b.height};
        }
        default: throw new Error(`unknown reading ${what}`);
      }
    },
    visible: ({steps, describe}) => isVisible(one(steps, describe)),
    allInnerTexts: ({steps}) => resolve(steps).map((el) => el.innerText),
    allTextContents: ({steps}) => resolve(steps).map((el) => el.textContent),
    clickPoint: ({steps, describe}, {timeout, enabled}) => clickPoint(steps, describe, timeout, {enabled}),
    async fill({steps, describe}, {value, timeout}) {
      const el = await until(() => {
        const found = one(steps, describe);
        return found && isVisible(found) && !isDisabled(found) ? found : undefined;
      }, timeout, `${describe} to be editable`);
      el.focus();
      setValue(el, value);
      return null;
    },
    async selectOption({steps, describe}, {value, timeout}) {
      const el = await until(() => {
        const found = one(steps, describe);
        return found && !isDisabled(found) ? found : undefined;
      }, timeout, `${describe} to be enabled`);
      const option = [...el.options].find((o) => o.value === value || norm(o.label) === norm(value));
      if (!option) throw new Error(`${describe} has no option ${value}`);
      setValue(el, option.value);
      return [option.value];
    },
    async focus({steps, describe}, {timeout}) {
      const el = await until(() => one(steps, describe) || undefined, timeout, `${describe} to be attached`);
      el.focus();
      return null;
    },
    async scrollIntoView({steps, describe}, {timeout}) {
      const el = await until(() => one(steps, describe) || undefined, timeout, `${describe} to be attached`);
      el.scrollIntoView({block: 'nearest', inline: 'nearest'});
      return null;
    },
  };

  window.__quillmereTest = {
    // Runs fn(arg) and tells the host what came of it as {id, ok, value}.
    evaluate(id, fn, arg) {
      Promise.resolve().then(() => fn(arg)).then(
          (value) => post({id, ok: true, value: value === undefined ? null : value}),
          (e) => post({id, ok: false, value: e && e.stack ? `${e.message}\n${e.stack}` : String(e)}));
    },
    locator(id, op, locator, options) {
      this.evaluate(id, () => locatorOps[op](locator, options || {}));
    },
    // fn(elements, arg) for the locator's elements; `single`: the one element.
    withElements(id, locator, single, timeout, fn, arg) {
      this.evaluate(id, async () => {
        if (!single) return fn(resolve(locator.steps), arg);
        const el = await until(() => one(locator.steps, locator.describe) || undefined, timeout,
                               `${locator.describe} to be attached`);
        return fn(el, arg);
      });
    },
    // Once the page has seen the pointer arrive at x, y: nothing else (a
    // tooltip of the toolkit, say) is under it then.
    pointerAt(id, x, y, timeout) {
      this.evaluate(id, () => until(() => (pointer && pointer.x === x && pointer.y === y ? true : undefined),
                                    timeout, `the pointer to reach ${x}, ${y}`));
    },
    clicked(id, before, timeout) {
      this.evaluate(id, () => until(() => (clicks > before ? true : undefined), timeout,
                                    `the click to reach the page (last seen: ${seen.join('; ') || 'nothing'})`));
    },
  };
}

module.exports = {quillmereTestAgent};
