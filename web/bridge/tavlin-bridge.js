// Injected into the page at document start by the native side (and by the browser tests).
//
// page -> native: window.webkit.messageHandlers.tavlin.postMessage('{"cmd": name, "args": {...}}')
//   returns a promise that resolves with the answer as JSON text or rejects with the error text.
// native -> page: callbacks are kept by number; the native side calls deliver(n, message).
(function () {
  "use strict";
  if (window.__tavlinBridge) return;

  var callbacks = new Map();
  var nextCallback = 1;

  function errorText(reason) {
    if (typeof reason === "string") return reason;
    // WebKit rejects with an Error object carrying the native error message.
    if (reason && typeof reason.message === "string") return reason.message;
    return String(reason);
  }

  function parseAnswer(text) {
    if (text === undefined || text === null || text === "") return null;
    if (typeof text !== "string") return text;
    return JSON.parse(text);
  }

  function invoke(cmd, args) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var handler = handlers && handlers.tavlin;
    if (!handler) return Promise.reject("native bridge unavailable");
    var text = JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args });
    var answer;
    try {
      answer = handler.postMessage(text);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return Promise.resolve(answer)
      .then(parseAnswer)
      .catch(function (reason) {
        throw errorText(reason);
      });
  }

  function register(fn) {
    var n = nextCallback++;
    callbacks.set(n, fn);
    return n;
  }

  function unregister(n) {
    callbacks.delete(n);
  }

  // Called by the native side; a callback that is gone is skipped, and one callback's
  // exception must not reach the native evaluation.
  function deliver(n, message) {
    var fn = callbacks.get(n);
    if (!fn) return false;
    try {
      fn(message);
    } catch (e) {
      setTimeout(function () {
        throw e;
      });
    }
    return true;
  }

  Object.defineProperty(window, "__tavlinBridge", {
    value: Object.freeze({
      invoke: invoke,
      register: register,
      unregister: unregister,
      deliver: deliver,
    }),
    writable: false,
    configurable: false,
  });
})();
