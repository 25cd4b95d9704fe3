// The page side of the command bridge: window.brenvik.invoke / listen.
// Injected at document start into every page of the application's windows; also served
// as app://localhost/bridge.js. Loading it twice does nothing the second time.
(() => {
  "use strict";
  if (window.brenvik) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brenvik;
  const listeners = new Map();

  function post(message) {
    if (!handler) return Promise.reject("the command bridge is not available");
    return handler.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }

  function invoke(command, args) {
    const cmd = String(command);
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      return post(JSON.stringify({ cmd, bytes: true }));
    }
    let text;
    try {
      text = JSON.stringify({ cmd, args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(text);
  }

  function listen(event, handlerFn) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (e) => handlerFn(e);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      return;
    }
    for (const fn of [...set]) {
      try {
        fn({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  const openFile = (options) => invoke("plugin:dialog|open", options || {});
  const writeText = (text) => invoke("plugin:clipboard-manager|write_text", { text: String(text) });

  Object.defineProperty(window, "brenvik", {
    value: Object.freeze({ invoke, listen, openFile, writeText }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  Object.defineProperty(window, "__brenvik_deliver", {
    value: deliver,
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
