// The page side of the command bridge: window.brenvik.invoke / listen. Each call carries
// an id; its answer comes back through window.__brenvik_answer, events through
// window.__brenvik_deliver, both called by the host with their texts as arguments.
// Injected at document start into every page of the application's windows; also served
// as app://localhost/bridge.js. Loading it twice does nothing the second time.
(() => {
  "use strict";
  if (window.brenvik) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brenvik;
  const listeners = new Map();
  // Calls waiting for their answers, by call id. The ids of one load of the page share a
  // random token, so that an answer meant for an earlier load settles no call of this one.
  const pending = new Map();
  const token = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
  let calls = 0;

  function post(fields) {
    if (!handler) return Promise.reject("the command bridge is not available");
    const id = token + ":" + ++calls;
    let text;
    try {
      text = JSON.stringify({ id, ...fields });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      // The host answers through answer() below. WebKit's own reply is nothing, except
      // for a message the host refused outright, which comes back as an error.
      handler.postMessage(text).then(undefined, (e) => {
        if (!pending.delete(id)) return;
        reject(e && typeof e.message === "string" ? e.message : String(e));
      });
    });
  }

  function answer(id, replyText) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let reply;
    try {
      reply = JSON.parse(replyText);
    } catch (e) {
      call.reject(String(e));
      return;
    }
    if (reply.ok) call.resolve(reply.value);
    else call.reject(reply.error);
  }

  function invoke(command, args) {
    const cmd = String(command);
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) return post({ cmd, bytes: true });
    return post({ cmd, args: args === undefined || args === null ? {} : args });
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
  for (const [name, value] of [
    ["__brenvik_deliver", deliver],
    ["__brenvik_answer", answer],
  ])
    Object.defineProperty(window, name, { value, enumerable: false, configurable: false, writable: false });
})();
