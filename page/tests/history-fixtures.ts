// Shared records for the device history tests.
import type { DeviceHistory, PlayerProfile, SavedDevice } from "../src/history";
import type { Drive } from "../src/rules/records";

export const volumeId = "\\\\?\\Volume{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}\\";
export const keyOfStick = JSON.stringify([volumeId.toLowerCase(), "1a2b-3c4d"]);

export function drive(fields: Partial<Drive> = {}): Drive {
  return {
    name: "STICK",
    mountPoint: "E:\\",
    fileSystem: "FAT32",
    totalBytes: 16_000_000_000,
    availableBytes: 8_000_000_000,
    removable: true,
    volumeId,
    volumeSerial: "1A2B-3C4D",
    ...fields,
  };
}

export function player(fields: Partial<PlayerProfile> = {}): PlayerProfile {
  return {
    id: "5d0c6a4e-2f8b-4c1d-9e7a-3b6f0a9c8d21",
    name: "Car stereo",
    rule: "creation",
    sequence: "3142",
    savedAt: "2026-01-31T08:15:00.000Z",
    ...fields,
  };
}

export function device(fields: Partial<SavedDevice> = {}): SavedDevice {
  return {
    key: keyOfStick,
    volumeId,
    volumeSerial: "1A2B-3C4D",
    name: "STICK",
    fileSystem: "FAT32",
    totalBytes: 16_000_000_000,
    removable: true,
    lastMount: "E:\\",
    lastSeen: "2026-01-31T08:15:00.000Z",
    players: [],
    lastPlayerId: null,
    ...fields,
  };
}

export function history(devices: SavedDevice[] = [], unboundPlayers: PlayerProfile[] = []): DeviceHistory {
  return { version: 2, devices, unboundPlayers };
}

/** `value` frozen all the way down, so that a change of it throws. */
export function deepFreeze<T>(value: T): T {
  if (typeof value === "object" && value !== null) {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
}
