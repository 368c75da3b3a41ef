// Injected by the host into every document of the app's own origin before
// any page script runs. Commands travel as JSON text through the "velmarine"
// script message handler; replies come back as JSON text and events arrive
// through deliver(), always as data.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velmarine;
  if (!channel || window.__VELMARINE_HOST__) return;
  const receivers = new Set();
  const host = Object.freeze({
    invoke(command, args) {
      const message = JSON.stringify({ command: String(command), args: args === undefined ? null : args });
      return channel.postMessage(message).then((text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.value;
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
