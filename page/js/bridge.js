// The page's only way to the back end. A call posts
// {"id", "method", "params"} as JSON text to the host's message handler; the
// host answers with quillmereBridge.receive(id, ok, value). The message text
// carries every character outside ASCII as a \uXXXX escape, because the
// window's toolkit garbles non-ASCII message text.
(function () {
  'use strict';

  const pending = new Map();
  let nextId = 1;

  function asciiJson(value) {
    return JSON.stringify(value).replace(
        /[\u007f-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
  }

  // Calls the operation `method` with `params`. Resolves with its result;
  // rejects with an Error carrying the failed call's text.
  function call(method, ...params) {
    return new Promise((resolve, reject) => {
      const host = window.quillmereHost;
      if (!host || typeof host.postMessage !== 'function') {
        reject(new Error('This page is not connected to Quillmere. Open it from the Quillmere app.'));
        return;
      }
      const id = nextId++;
      pending.set(id, {resolve, reject});
      try {
        host.postMessage(asciiJson({id, method, params}));
      } catch (e) {
        pending.delete(id);
        reject(new Error(`Could not reach Quillmere: ${e && e.message ? e.message : e}`));
      }
    });
  }

  // The host's answer to call `id`. An unknown id (already answered) is ignored.
  function receive(id, ok, value) {
    const waiting = pending.get(id);
    if (!waiting) return;
    pending.delete(id);
    if (ok) {
      waiting.resolve(value);
    } else {
      waiting.reject(new Error(typeof value === 'string' ? value : JSON.stringify(value)));
    }
  }

  window.quillmereBridge = Object.freeze({call, receive});
})();
