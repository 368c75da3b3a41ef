// The page's side of the native bridge. The host injects one frozen global
// object before any page script runs; everything native goes through it:
// application commands, the host's own event and dialog commands, and the
// events that native code sends back. Replies and events arrive as JSON data.

/** What the host's injected script provides. */
export interface HostBridge {
  /** Sends one command; resolves with its result or rejects with the error text. */
  invoke(command: string, args?: unknown): Promise<unknown>;
  /** Registers a receiver of every delivered event; returns its removal. */
  onEvent(receiver: (name: string, payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __VELMARINE_HOST__?: HostBridge;
  }
}

function bridge(): HostBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VELMARINE_HOST__;
}

/** True when the page runs inside the program's window. */
export function isHost(): boolean {
  return bridge() !== undefined;
}

/** Calls a native command. Rejects with the native error text. */
export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const host = bridge();
  if (!host) return Promise.reject(new Error(`${command}: not running inside USB Velmarine`));
  return host.invoke(command, args) as Promise<T>;
}

type Handler = (payload: unknown) => void;
const handlers = new Map<number, { event: string; handler: Handler }>();
let detachReceiver: (() => void) | undefined;

function ensureReceiver(host: HostBridge): void {
  if (detachReceiver) return;
  detachReceiver = host.onEvent((name, payload) => {
    for (const entry of [...handlers.values()]) {
      if (entry.event === name) entry.handler(payload);
    }
  });
}

/**
 * Subscribes to a native event. Resolves with a function that ends the
 * subscription; rejects when the host refuses it.
 */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => Promise<void>> {
  const host = bridge();
  if (!host) throw new Error(`${event}: not running inside USB Velmarine`);
  ensureReceiver(host);
  const id = (await host.invoke("plugin:event|listen", { event })) as number;
  handlers.set(id, { event, handler: handler as Handler });
  return async () => {
    if (!handlers.delete(id)) return;
    await host.invoke("plugin:event|unlisten", { event, eventId: id });
  };
}

/** Opens the native folder picker; resolves with the chosen path or null. */
export function openFolder(title?: string): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|open", { directory: true, multiple: false, title });
}

/**
 * Everything the page needs of native code, as one value: the views and
 * flows use only this, so tests hand them a recording fake instead.
 */
export interface Host {
  /** True inside the program's window; fixed for the life of the page. */
  readonly desktop: boolean;
  /** Calls a native command; rejects with the native error text. */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Subscribes to a native event; resolves with the end of the subscription. */
  listen<T>(event: string, handler: (payload: T) => void): Promise<() => Promise<void>>;
  /** Asks the person for one folder; null when they cancelled. */
  pickFolder(title: string): Promise<string | null>;
}

/** The host of the running page: the injected bridge, or none in a plain browser. */
export function bridgeHost(): Host {
  return {
    desktop: isHost(),
    invoke,
    listen,
    async pickFolder(title) {
      const reply: unknown = await openFolder(title);
      return typeof reply === "string" ? reply : null;
    },
  };
}
