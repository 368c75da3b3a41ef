// The page's per-view message slots. A slot keeps one message per view key
// and shows the one of the current view; a flow captures the writer of the
// view where it started, so that its outcome lands there even when the
// person has moved on. Every write raises the state's message revision so
// that whatever shows a slot renders again.

import { viewStatus, type StatusHandle, type StatusWriter } from "../rules/view-status";
import type { Message, RootState } from "./state";
import { currentLocale } from "./texts";

export interface MessageSlot {
  /** The text of the current view ("" when none); a reactive read. */
  readonly text: string;
  /** Writes under the current view. */
  set(message: Message): void;
  /** A writer bound to the view `key`, by default the view that is current now. */
  capture(key?: string): StatusWriter;
  /** Clears the message of every view that still shows this very `message`. */
  withdraw(message: Message): void;
}

export function messageSlot(state: RootState, viewKey: () => string): MessageSlot {
  const store: StatusHandle = viewStatus(viewKey, () => {
    state.messageRevision += 1;
  });
  // What each view's slot holds, so that a message can be taken back.
  const held = new Map<string, Message>();
  const writer = (key: string): StatusWriter => {
    const write = store.capture(key);
    return (message) => {
      held.set(key, message);
      write(message);
    };
  };
  return {
    get text() {
      void state.messageRevision;
      // Rendered anew in a new language, whatever its function translates with.
      void currentLocale();
      return store.status;
    },
    set(message) {
      writer(viewKey())(message);
    },
    capture(key) {
      return writer(key ?? viewKey());
    },
    withdraw(message) {
      for (const [key, value] of held) {
        if (value === message) writer(key)("");
      }
    },
  };
}

/**
 * The device message: a message slot that also remembers which path the
 * message of each view is about (only a message about an identified device
 * has one), so that it can be cleared when that device path empties.
 */
export interface DeviceMessageSlot extends MessageSlot {
  /** A writer bound to the view that is current now; `aboutPath` marks the message as being about that path. */
  captureKeyed(): (message: Message, aboutPath?: string) => void;
  /** Clears the current view's message when it is about a path. */
  clearIfAboutPath(): void;
}

export function deviceMessageSlot(state: RootState, viewKey: () => string): DeviceMessageSlot {
  const slot = messageSlot(state, viewKey);
  const about = new Map<string, string>();
  const writerFor = (key: string, write: StatusWriter) => (message: Message, aboutPath?: string) => {
    about.delete(key);
    write(message);
    if (aboutPath !== undefined) about.set(key, aboutPath);
  };
  return {
    get text() {
      return slot.text;
    },
    set(message) {
      writerFor(viewKey(), slot.capture())(message);
    },
    capture() {
      const write = writerFor(viewKey(), slot.capture());
      return (message) => write(message);
    },
    captureKeyed() {
      return writerFor(viewKey(), slot.capture());
    },
    withdraw(message) {
      slot.withdraw(message);
    },
    clearIfAboutPath() {
      const key = viewKey();
      if (about.has(key)) writerFor(key, slot.capture())("");
    },
  };
}
