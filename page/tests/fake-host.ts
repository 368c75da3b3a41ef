import { effectScope, nextTick } from "vue";
import type { Host } from "../src/host/core";
import { createPage, type Page } from "../src/app/page";
import type { HistoryStorage } from "../src/history";

export interface Call {
  command: string;
  args: Record<string, unknown> | undefined;
}

/** A value, a promise, "hold", or a function of the arguments that gives one of those. */
type Answer = unknown;

/**
 * A recording fake of the host: every command with its arguments, answers
 * by command name (a value, a function of the arguments, or a promise),
 * held replies released by the test, and events sent by the test.
 */
export class FakeHost implements Host {
  readonly calls: Call[] = [];
  readonly answers = new Map<string, Answer>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly held = new Map<string, { resolve(value: unknown): void; reject(error: unknown): void }[]>();
  listenFailures = 0;

  constructor(readonly desktop = true) {}

  async invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
    this.calls.push({ command, args });
    const answer = this.answers.get(command);
    if (answer === "hold") {
      return new Promise<T>((resolve, reject) => {
        const queue = this.held.get(command) ?? [];
        queue.push({ resolve: resolve as (value: unknown) => void, reject });
        this.held.set(command, queue);
      });
    }
    const value = typeof answer === "function" ? (answer as (a: typeof args) => unknown)(args) : answer;
    return (await value) as T;
  }

  async listen<T>(event: string, handler: (payload: T) => void): Promise<() => Promise<void>> {
    this.calls.push({ command: "listen", args: { event } });
    if (this.listenFailures > 0) {
      this.listenFailures -= 1;
      throw "listen refused";
    }
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler as (payload: unknown) => void);
    this.listeners.set(event, set);
    return async () => {
      set.delete(handler as (payload: unknown) => void);
    };
  }

  async pickFolder(title: string): Promise<string | null> {
    return this.invoke<string | null>("pickFolder", { title });
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  /** Answers the oldest held call of `command`. */
  release(command: string, value: unknown, failed = false): void {
    const entry = this.held.get(command)?.shift();
    if (entry === undefined) throw new Error(`nothing held for ${command}`);
    if (failed) entry.reject(value);
    else entry.resolve(value);
  }

  names(): string[] {
    return this.calls.map((call) => call.command);
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((call) => call.command === command);
  }
}

/** Lets every pending reply, watcher and timer-free continuation run. */
export async function settle(): Promise<void> {
  for (let round = 0; round < 10; round += 1) {
    await nextTick();
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
}

/** Page storage of one test: texts under keys, in memory. */
export class MemoryStorage implements HistoryStorage {
  constructor(readonly texts = new Map<string, string>()) {}
  getItem(key: string): string | null {
    return this.texts.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.texts.set(key, value);
  }
}

/**
 * A page on `host` inside its own effect scope, its device history in
 * `storage` and its session (what a document loaded again reads) in
 * `session`, on screen once `shown` settles (at once without it); `stop`
 * disposes of it.
 */
export function pageOn(
  host: FakeHost,
  storage: HistoryStorage = new MemoryStorage(),
  session: MemoryStorage = new MemoryStorage(),
  shown?: Promise<void>,
): Page & { stop(): void } {
  const scope = effectScope();
  const page = scope.run(() => createPage(host, { storage, session, shown, afterRender: () => nextTick() })) as Page;
  return {
    ...page,
    stop() {
      page.dispose();
      scope.stop();
    },
  };
}
