// The key by which the page recognises a volume: its volume id and its
// volume serial together, never its mount point. The text form is stored
// with saved devices, so it is exact: both values trimmed and lower-cased,
// as the compact JSON text of a two-element array.

export interface VolumeIdentity {
  volumeId: string | null;
  volumeSerial: string | null;
}

/** The key of a volume, or null when its id or its serial is missing or blank. */
export function deviceKey(record: VolumeIdentity): string | null {
  const id = typeof record.volumeId === "string" ? record.volumeId.trim().toLowerCase() : "";
  const serial = typeof record.volumeSerial === "string" ? record.volumeSerial.trim().toLowerCase() : "";
  if (id === "" || serial === "") return null;
  return JSON.stringify([id, serial]);
}
