// The device history document: the USB volumes the page has seen and the
// player rules saved for them. Pure values only: every operation returns a
// new document and leaves the one it was given unchanged. Storage, loading
// and saving are in storage.ts.
//
// Stored layout (compact JSON, keys in this order as the page writes them):
//   {"version":2,
//    "devices":[{"key","volumeId","volumeSerial","name","fileSystem",
//                "totalBytes","removable","lastMount","lastSeen",
//                "players":[PlayerProfile...],"lastPlayerId"}...],
//    "unboundPlayers":[PlayerProfile...]}
//   PlayerProfile: {"id","name","rule","sequence","savedAt"}
// Devices are most recently seen first, players newest first. Fields beyond
// these are not required and are kept as they are.

import { deviceKey } from "../rules/device-key";
import { parseHeardOrder, type PlayRuleKey } from "../rules/play-rules";
import type { Drive } from "../rules/records";

/** One player rule, found with the test clips. */
export interface PlayerProfile {
  /** A random UUID, or `legacyPlayerId` for the migrated legacy rule. */
  readonly id: string;
  /** Has at least one character that is not white space. */
  readonly name: string;
  /** Equals the rule that `parseHeardOrder` finds for `sequence`. */
  readonly rule: PlayRuleKey;
  /** The heard order; the page stores its four digits, such as "3142". */
  readonly sequence: string;
  /** ISO-8601 in UTC. */
  readonly savedAt: string;
}

/** One remembered volume. */
export interface SavedDevice {
  /** `deviceKey` of volumeId and volumeSerial. */
  readonly key: string;
  /** As reported by native code, not normalised. */
  readonly volumeId: string;
  readonly volumeSerial: string;
  /** Volume label, file system, size and mount point at the last sighting. */
  readonly name: string;
  readonly fileSystem: string;
  readonly totalBytes: number;
  readonly removable: boolean;
  readonly lastMount: string;
  /** ISO-8601 in UTC with milliseconds. */
  readonly lastSeen: string;
  /** Newest first; ids distinct. */
  readonly players: readonly PlayerProfile[];
  /** Null, or the id of one of `players`. */
  readonly lastPlayerId: string | null;
}

export interface DeviceHistory {
  readonly version: 2;
  /** Most recently seen first; keys distinct. */
  readonly devices: readonly SavedDevice[];
  /** Rules not linked to a device yet (the migrated legacy rule); ids distinct. */
  readonly unboundPlayers: readonly PlayerProfile[];
}

/** The id the migrated legacy player rule gets. */
export const legacyPlayerId = "legacy-unbound-player";

// The failures of this module and of storage.ts: native-catalog keys, shown
// through translateBackendMessage.
export const historyMessages = {
  /** Not an object, version not 2, devices or unboundPlayers not lists. */
  format: "设备历史格式无法识别，已有记录尚未修改。",
  /** Any other rule of the document broken. */
  incomplete: "设备历史内容不完整，未自动使用其中的规则。",
  /** The legacy record is no valid player rule. */
  legacy: "旧播放器记录无法识别，未自动绑定任何设备。",
  /** `addPlayer` (and `draftPlayer`) with an invalid profile. */
  invalidRule: "播放器规则无效，未保存。",
  /** `addPlayer` for a key that no device has. */
  missingDevice: "尚未识别此设备，未保存播放器规则。",
  /** A save while read-only; {detail} is the reason. */
  readOnly: "设备历史目前只读，已有内容未覆盖。{detail} 请先恢复记录并重新加载。",
  /** The stored text is not the one last read or written. */
  changedElsewhere: "本地记录尚未成功读取，或已在其他窗口发生变化。请重新加载后再保存，已有内容未覆盖。",
} as const;

type Fields = Readonly<Record<string, unknown>>;

function isObject(value: unknown): value is Fields {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Own properties only: an inherited "constructor" or "toString" is no field.
function field(value: Fields, key: string): unknown {
  return Object.hasOwn(value, key) ? value[key] : undefined;
}

function isText(value: unknown): value is string {
  return typeof value === "string";
}

function distinct(values: readonly unknown[]): boolean {
  return new Set(values).size === values.length;
}

/** A new document: version 2, no devices, no unbound players. */
export function emptyHistory(): DeviceHistory {
  return { version: 2, devices: [], unboundPlayers: [] };
}

// The key of a volume (its volume id and serial together) is part of the
// stored format: stored keys are checked against it.
export { deviceKey };

/**
 * True for an object whose id is non-empty text, whose name has a character
 * that is not white space, whose savedAt is text, and whose sequence is a
 * heard order that names a rule equal to its rule. Other fields are ignored.
 */
export function isValidPlayerProfile(value: unknown): value is PlayerProfile {
  if (!isObject(value)) return false;
  const id = field(value, "id");
  const name = field(value, "name");
  const sequence = field(value, "sequence");
  if (!isText(id) || id === "" || !isText(name) || !/\S/u.test(name)) return false;
  if (!isText(field(value, "savedAt")) || !isText(sequence)) return false;
  const heard = parseHeardOrder(sequence);
  return heard.valid && heard.rule !== null && heard.rule === field(value, "rule");
}

function isValidDevice(value: unknown): boolean {
  if (!isObject(value)) return false;
  const texts = ["volumeId", "volumeSerial", "key", "name", "fileSystem", "lastMount", "lastSeen"];
  if (!texts.every((name) => isText(field(value, name)))) return false;
  const key = field(value, "key");
  if (key === "" || key !== deviceKey(value)) return false;
  const totalBytes = field(value, "totalBytes");
  if (typeof totalBytes !== "number" || !Number.isFinite(totalBytes) || totalBytes < 0) return false;
  if (typeof field(value, "removable") !== "boolean") return false;
  const players = field(value, "players");
  if (!Array.isArray(players) || !players.every(isValidPlayerProfile)) return false;
  const ids = players.map((player) => player.id);
  if (!distinct(ids)) return false;
  const lastPlayerId = field(value, "lastPlayerId");
  return lastPlayerId === null || (isText(lastPlayerId) && ids.includes(lastPlayerId));
}

/**
 * `value` itself when it is a valid document. Throws `historyMessages.format`
 * when it is not an object with version 2 and the two lists, and
 * `historyMessages.incomplete` when any other rule is broken.
 */
export function validateHistory(value: unknown): DeviceHistory {
  if (!isObject(value) || field(value, "version") !== 2) throw new Error(historyMessages.format);
  const devices = field(value, "devices");
  const unboundPlayers = field(value, "unboundPlayers");
  if (!Array.isArray(devices) || !Array.isArray(unboundPlayers)) throw new Error(historyMessages.format);
  if (
    !devices.every(isValidDevice) ||
    !distinct(devices.map((device: SavedDevice) => device.key)) ||
    !unboundPlayers.every(isValidPlayerProfile) ||
    !distinct(unboundPlayers.map((player: PlayerProfile) => player.id))
  ) {
    throw new Error(historyMessages.incomplete);
  }
  return value as unknown as DeviceHistory;
}

/** The current time, ISO-8601 in UTC with milliseconds. */
export function nowText(): string {
  return new Date().toISOString();
}

/**
 * The document with `drive` as its first device, seen at `seenAt`: label,
 * file system, size, removable flag and mount point from the drive; players
 * and lastPlayerId kept from the device with the same key, if any (other
 * fields of that old record are not carried over). The other devices follow
 * in their order. The same document when the drive has no `deviceKey`.
 */
export function rememberDevice(history: DeviceHistory, drive: Drive, seenAt: string = nowText()): DeviceHistory {
  const key = deviceKey(drive);
  if (key === null) return history;
  const known = history.devices.find((device) => device.key === key);
  const device: SavedDevice = {
    key,
    volumeId: drive.volumeId as string,
    volumeSerial: drive.volumeSerial as string,
    name: drive.name,
    fileSystem: drive.fileSystem,
    totalBytes: drive.totalBytes,
    removable: drive.removable,
    lastMount: drive.mountPoint,
    lastSeen: seenAt,
    players: known?.players ?? [],
    lastPlayerId: known?.lastPlayerId ?? null,
  };
  return { ...history, devices: [device, ...history.devices.filter((other) => other.key !== key)] };
}

function withDevice(history: DeviceHistory, key: string, change: (device: SavedDevice) => SavedDevice): DeviceHistory {
  return { ...history, devices: history.devices.map((device) => (device.key === key ? change(device) : device)) };
}

/**
 * The document with `profile` first among the players of the device with
 * `key` (replacing a player with the same id) and as its lastPlayerId; the
 * rest unchanged. Throws `historyMessages.invalidRule` for an invalid profile
 * and `historyMessages.missingDevice` when no device has the key.
 */
export function addPlayer(history: DeviceHistory, key: string, profile: PlayerProfile): DeviceHistory {
  if (!isValidPlayerProfile(profile)) throw new Error(historyMessages.invalidRule);
  if (!history.devices.some((device) => device.key === key)) throw new Error(historyMessages.missingDevice);
  return withDevice(history, key, (device) => ({
    ...device,
    players: [profile, ...device.players.filter((player) => player.id !== profile.id)],
    lastPlayerId: profile.id,
  }));
}

/**
 * The document with player `playerId` as the lastPlayerId of the device with
 * `key`; the same document when that device has no such player.
 */
export function selectPlayer(history: DeviceHistory, key: string, playerId: string): DeviceHistory {
  const device = history.devices.find((candidate) => candidate.key === key);
  if (!device?.players.some((player) => player.id === playerId)) return history;
  return withDevice(history, key, (found) => ({ ...found, lastPlayerId: playerId }));
}

/** The message of an error (anything with a text `message`), else the value as text. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}
