// The messages at the bottom of the window: one for each cause, a repeat
// updating it in its place; information fades after a few seconds, while
// errors and warnings stay until dismissed or until what failed succeeds.
// No DOM here (page/tests/logic.test.js loads it in node).
quillmereModule('quillmereMessages', [], function () {
  'use strict';

  const FADE_MS = 6000;
  // More than this many at once: the oldest information goes first, then
  // the oldest of the rest.
  const MOST = 4;

  // Keeps the messages in `list` (the page's ui.messages, changed in place):
  // each {id, kind: 'error' | 'warn' | 'info', text, system, cause, repeats,
  // open}. `changed()` follows every change. `held(id)` tells whether the
  // user is at a message (pointer or focus on it), which keeps it from
  // fading. `setTimer`, `clearTimer` and `fadeMs` are for tests.
  function createMessages(list, changed, {held = () => false, setTimer = setTimeout, clearTimer = clearTimeout,
                                          fadeMs = FADE_MS} = {}) {
    let nextId = 1;
    const timers = new Map(); // id -> timer of a message that fades

    function remove(which) {
      for (let i = list.length - 1; i >= 0; i--) {
        if (!which(list[i])) continue;
        clearTimer(timers.get(list[i].id));
        timers.delete(list[i].id);
        list.splice(i, 1);
      }
    }

    function fadeLater(message) {
      clearTimer(timers.get(message.id));
      timers.delete(message.id);
      if (message.kind !== 'info') return;
      const fade = () => {
        if (held(message.id)) {
          timers.set(message.id, setTimer(fade, fadeMs / 2));
          return;
        }
        timers.delete(message.id);
        remove((m) => m === message);
        changed();
      };
      // A message that offers an action (Undo) stays long enough to use it.
      timers.set(message.id, setTimer(fade, message.action ? 3 * fadeMs : fadeMs));
    }

    return {
      // Shows `text` of `kind` for `cause` (the text itself when none is
      // given), with `system`, the system's own words, a click away.
      // `action` ({label, run}) is a button beside it that calls run() and
      // takes the message away.
      show(kind, text, {cause = null, system = '', action = null} = {}) {
        const key = cause === null ? `${kind}:${text}` : cause;
        let message = list.find((m) => m.cause === key);
        if (message) {
          Object.assign(message, {kind, text, system, action, repeats: message.repeats + 1});
        } else {
          message = {id: nextId++, kind, text, system, action, cause: key, repeats: 1, open: false};
          list.push(message);
          while (list.length > MOST) {
            const oldest = list.find((m) => m.kind === 'info' && m !== message) || list[0];
            remove((m) => m === oldest);
          }
        }
        fadeLater(message);
        changed();
        return message.id;
      },
      // What failed for `cause` has succeeded: its message goes.
      resolve(cause) {
        const before = list.length;
        remove((m) => m.cause === cause && m.kind !== 'info');
        if (list.length !== before) changed();
      },
      dismiss(id) {
        remove((m) => m.id === id);
        changed();
      },
      // The action of message `id`: the message goes, then its action runs.
      act(id) {
        const message = list.find((m) => m.id === id);
        remove((m) => m.id === id);
        changed();
        if (message && message.action) message.action.run();
      },
      // Shows or hides the system's own words of message `id`.
      toggle(id) {
        const message = list.find((m) => m.id === id);
        if (message) message.open = !message.open;
        changed();
      },
    };
  }

  return {FADE_MS, createMessages};
});
