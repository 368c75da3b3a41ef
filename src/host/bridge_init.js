// Injected by the host into every document of the app's own origin before
// any page script runs. Commands travel as JSON text through the "velmarine"
// script message handler; a reply comes back as one string, a result's
// JSON text or "!" and an error's, parsed once here, and events arrive
// through deliver(), always as data.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velmarine;
  if (!channel || window.__VELMARINE_HOST__) return;
  const receivers = new Set();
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
      const message = JSON.stringify({ command: name, args: args === undefined ? null : args });
      mark(`velmarine:${name}:sent`);
      return channel.postMessage(message).then((text) => {
        mark(`velmarine:${name}:arrived`);
        const failed = text.startsWith("!");
        const value = JSON.parse(failed ? text.slice(1) : text);
        mark(`velmarine:${name}:parsed`);
        if (failed) throw value;
        return value;
      });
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
