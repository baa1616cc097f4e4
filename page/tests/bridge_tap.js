// Runs in the page, before its own scripts, for what watches the bridge from
// inside the real window (window_agent.js, the page benchmark): passes each
// part and each answer the host sends to onPart(text) and onAnswer(head,
// text) before the page's bridge takes it. Injected as source text, so it
// uses nothing from its file.
'use strict';

function tapAnswers({onPart, onAnswer}) {
  let bridge;
  Object.defineProperty(window, 'quillmereBridge', {
    configurable: true,
    get: () => bridge,
    set(value) {
      bridge = Object.freeze(Object.assign({}, value, {
        receivePart(text, id) {
          onPart(text);
          value.receivePart(text, id);
        },
        receive(head, text) {
          onAnswer(head, text);
          value.receive(head, text);
        },
      }));
    },
  });
}

module.exports = {tapAnswers};
