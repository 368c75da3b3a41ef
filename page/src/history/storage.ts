// The device history in page storage. The store never overwrites stored
// text it has not read and understood: a load that fails for any reason
// makes it read-only, and every save first checks that the stored text is
// still exactly the text it last read or wrote. A difference is not merged;
// the store turns read-only until the next load that succeeds.
//
// Keys:
//   historyStorageKey  the document as compact JSON (document.ts)
//   legacyPlayerKey    one player rule of an older version; read only while
//                      the history key is absent, migrated into it once, and
//                      never written or removed

import {
  emptyHistory,
  errorText,
  historyMessages,
  isValidPlayerProfile,
  legacyPlayerId,
  validateHistory,
  type DeviceHistory,
  type PlayerProfile,
} from "./document";
import { fillPlaceholders } from "../i18n/placeholders";

export const historyStorageKey = "usb-velmarine-device-history-v2";
export const legacyPlayerKey = "usb-velmarine-player-v1";

/** The part of the page's Storage the store uses; either call may throw. */
export type HistoryStorage = Pick<Storage, "getItem" | "setItem">;

/** What the store knows about one storage, from its first load on. */
export type HistoryStorageState =
  | {
      readonly writable: true;
      /** The history text last read or written; null when nothing was stored. */
      readonly raw: string | null;
    }
  | {
      readonly writable: false;
      /** Why saves are refused (a native-catalog text or a storage or parser message). */
      readonly reason: string;
    };

// Kept beside each storage for the life of the page; no entry before its
// first load (or first save).
const states = new WeakMap<HistoryStorage, HistoryStorageState>();

/** The state of `storage`, or undefined before its first load. */
export function historyStorageState(storage: HistoryStorage): HistoryStorageState | undefined {
  return states.get(storage);
}

function readOnly(storage: HistoryStorage, error: unknown): void {
  states.set(storage, { writable: false, reason: errorText(error) });
}

function migratedLegacy(text: string): PlayerProfile {
  const stored: unknown = JSON.parse(text);
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) throw new Error(historyMessages.legacy);
  const { id: _oldId, ...fields } = stored as Record<string, unknown>;
  const profile = { id: legacyPlayerId, ...fields };
  if (!isValidPlayerProfile(profile)) throw new Error(historyMessages.legacy);
  return profile;
}

function read(storage: HistoryStorage): DeviceHistory {
  const text = storage.getItem(historyStorageKey);
  if (text !== null) {
    const history = validateHistory(JSON.parse(text));
    states.set(storage, { writable: true, raw: text });
    return history;
  }
  const legacy = storage.getItem(legacyPlayerKey);
  if (legacy === null) {
    states.set(storage, { writable: true, raw: null });
    return emptyHistory();
  }
  const history: DeviceHistory = { ...emptyHistory(), unboundPlayers: [migratedLegacy(legacy)] };
  const written = JSON.stringify(history);
  storage.setItem(historyStorageKey, written);
  states.set(storage, { writable: true, raw: written });
  return history;
}

/**
 * The stored document; when the history key is absent, a new one that holds
 * the legacy rule as its only unbound player (written under the history key
 * at once, the legacy key left in place), or an empty one when there is no
 * legacy rule either (nothing written). On success saves are allowed again.
 *
 * Throws, and makes saves refused until a later load succeeds, when storage
 * cannot be read or written, the text is no JSON (the parser's message), the
 * document is invalid (`historyMessages.format` or `.incomplete`) or the
 * legacy rule is (`historyMessages.legacy`).
 */
export function loadHistory(storage: HistoryStorage): DeviceHistory {
  try {
    return read(storage);
  } catch (error) {
    readOnly(storage, error);
    throw error;
  }
}

/**
 * Stores `history` as compact JSON under the history key. Refused, writing
 * nothing, when:
 * - the store is read-only: `historyMessages.readOnly` with the reason;
 * - storage cannot be read: its error, and the store turns read-only;
 * - the stored text is not the one last read or written (before any load:
 *   anything is stored under either key): `historyMessages.changedElsewhere`,
 *   and the store turns read-only;
 * - `history` is invalid: the message of `validateHistory`, nothing changes;
 * - storage refuses the write (for example when full): its error, nothing
 *   changes, so a later save may succeed.
 */
export function saveHistory(storage: HistoryStorage, history: DeviceHistory): void {
  const state = states.get(storage);
  if (state?.writable === false) throw new Error(fillPlaceholders(historyMessages.readOnly, { detail: state.reason }));
  let stored: string | null;
  let legacy: string | null = null;
  try {
    stored = storage.getItem(historyStorageKey);
    if (stored === null) legacy = storage.getItem(legacyPlayerKey);
  } catch (error) {
    readOnly(storage, error);
    throw error;
  }
  const expected = state === undefined ? null : state.raw;
  if (stored !== expected || legacy !== null) {
    const changed = new Error(historyMessages.changedElsewhere);
    readOnly(storage, changed);
    throw changed;
  }
  validateHistory(history);
  const text = JSON.stringify(history);
  storage.setItem(historyStorageKey, text);
  states.set(storage, { writable: true, raw: text });
}
