// A recording fake of the host's invoke and listen for the updater tests,
// and valid update states to build on.

import type { UpdateState } from "../src/rules/records";
import type { UpdateBridge } from "../src/update/controller";
import { initialUpdateState } from "../src/update/state";

export function updateState(change: Partial<UpdateState> = {}): UpdateState {
  return { ...initialUpdateState, revision: 1, ...change };
}

export const storeState = updateState({ channel: "microsoftStore", phase: "storeManaged" });

type Answer = (args: Record<string, unknown> | undefined) => unknown;

export interface FakeHost {
  bridge: UpdateBridge;
  /** Every command sent, with its arguments, in order ("listen" and "unlisten" included). */
  calls: { command: string; args?: Record<string, unknown> }[];
  /** How a command answers: a function of its arguments (that throws to reject), or a value. */
  answer(command: string, reply: Answer): void;
  answer(command: string, reply: unknown): void;
  /** Delivers an "update-state" event to the current subscriber. */
  emit(payload: unknown): void;
  listening(): boolean;
}

export function fakeHost(initial: UpdateState = updateState()): FakeHost {
  const answers = new Map<string, Answer>([["get_update_state", () => initial]]);
  const calls: FakeHost["calls"] = [];
  let handler: ((payload: unknown) => void) | null = null;
  return {
    calls,
    bridge: {
      async invoke(command, args) {
        calls.push(args === undefined ? { command } : { command, args });
        const answer = answers.get(command);
        if (!answer) throw `no answer for ${command}`;
        return answer(args);
      },
      async listen(event, receive) {
        calls.push({ command: "listen", args: { event } });
        handler = receive;
        return () => {
          calls.push({ command: "unlisten", args: { event } });
          handler = null;
        };
      },
    },
    answer(command: string, reply: unknown) {
      answers.set(command, typeof reply === "function" ? (reply as Answer) : () => reply);
    },
    emit(payload) {
      handler?.(payload);
    },
    listening: () => handler !== null,
  };
}

/** Rejects the way the host does: with the refusal code as a plain text. */
export function refuse(code: string): Answer {
  return () => {
    throw code;
  };
}
