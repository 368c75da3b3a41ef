// Injected by the host into every document of the app's own origin before
// any page script runs. Commands travel as JSON text through the "velmarine"
// script message handler, each with an id of this document's own. Results
// come back as data, as events do: the host calls settle() with the call's
// id and one string, a result's JSON text or "!" and an error's, parsed once
// here; events arrive through deliver().
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velmarine;
  if (!channel || window.__VELMARINE_HOST__) return;
  const receivers = new Set();
  // The calls that wait for their result, by id.
  const waiting = new Map();
  let nextId = 1;
  // User-timing marks of a reply's way into the page, read by the window
  // benchmark; each replaces the last one of its name, so none pile up.
  const mark = (name) => {
    try {
      performance.clearMarks(name);
      performance.mark(name);
    } catch (error) {
      // Timing is never worth a failed command.
    }
  };
  const host = Object.freeze({
    invoke(command, args) {
      const name = String(command);
      const id = nextId++;
      return new Promise((resolve, reject) => {
        const message = JSON.stringify({ id, command: name, args: args === undefined ? null : args });
        waiting.set(id, { name, resolve, reject });
        mark(`velmarine:${name}:sent`);
        try {
          channel.postMessage(message);
        } catch (error) {
          waiting.delete(id);
          throw error;
        }
      });
    },
    settle(id, text) {
      const call = waiting.get(id);
      if (!call) return;
      waiting.delete(id);
      mark(`velmarine:${call.name}:arrived`);
      const failed = text.startsWith("!");
      let value;
      try {
        value = JSON.parse(failed ? text.slice(1) : text);
      } catch (error) {
        call.reject(error);
        return;
      }
      mark(`velmarine:${call.name}:parsed`);
      if (failed) call.reject(value);
      else call.resolve(value);
    },
    onEvent(receiver) {
      receivers.add(receiver);
      return () => receivers.delete(receiver);
    },
    deliver(name, payload) {
      let value;
      try {
        value = JSON.parse(payload);
      } catch (error) {
        return;
      }
      for (const receiver of [...receivers]) {
        try {
          receiver(name, value);
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  Object.defineProperty(window, "__VELMARINE_HOST__", { value: host, enumerable: false });
})();
