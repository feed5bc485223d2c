#include "shell/web_view.hpp"

namespace quorvane::shell::detail {

// Calls answer with the JSON text of {ok, value} or {ok, error}; a failed call rejects with the
// error text.
// Events reach only handlers the native side has registered through listen.
const char* const kBridgeScript = R"js((() => {
  'use strict';
  if (window.__QUORVANE__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvane;
  const handlers = new Map();
  let nextHandler = 1;
  const text = (e) => (typeof e === 'string' ? e : String(e && e.message ? e.message : e));

  async function invoke(cmd, args) {
    if (!channel) throw 'Bridge not available';
    let answer;
    try {
      answer = JSON.parse(await channel.postMessage({ cmd: String(cmd), payload: args === undefined ? {} : args }));
    } catch (e) {
      throw text(e);
    }
    if (answer && answer.ok === true) return answer.value;
    throw answer && typeof answer.error === 'string' ? answer.error : 'Bridge call failed';
  }

  async function unlisten(event, handler) {
    handlers.delete(handler);
    await invoke('core:event/unlisten', { event, handler });
  }

  // Resolves to a function that ends the subscription.
  async function listen(event, callback) {
    if (typeof callback !== 'function') throw 'listen needs a function';
    const handler = nextHandler++;
    handlers.set(handler, callback);
    try {
      await invoke('core:event/listen', { event, handler });
    } catch (e) {
      handlers.delete(handler);
      throw e;
    }
    return () => unlisten(event, handler);
  }

  function deliver(ids, event, payload) {
    for (const id of ids) {
      const callback = handlers.get(id);
      if (!callback) continue;
      try {
        callback({ event, payload });
      } catch (e) {
        console.error('listener of ' + event + ' failed:', e);
      }
    }
  }

  Object.defineProperty(window, '__QUORVANE__', {
    value: Object.freeze({ invoke, listen, unlisten, __deliver: deliver }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)js";

}  // namespace quorvane::shell::detail
