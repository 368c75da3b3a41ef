// The key by which the page recognises a volume: its volume id and its
// volume serial together, never its mount point. The text form is stored
// with saved devices, so it is exact: both values trimmed and lower-cased,
// as the compact JSON text of a two-element array.

export interface VolumeIdentity {
  volumeId: string | null;
  volumeSerial: string | null;
}

/**
 * The key of a volume, or null when its id or its serial is missing, not
 * text or blank: a volume is never recognised by half of its identity. Only
 * the record's own fields count, so a stored record read back from page
 * storage is judged by what it holds.
 */
export function deviceKey(record: { readonly volumeId?: unknown; readonly volumeSerial?: unknown }): string | null {
  const own = (key: "volumeId" | "volumeSerial"): string => {
    const value = Object.hasOwn(record, key) ? record[key] : undefined;
    return typeof value === "string" ? value.trim().toLowerCase() : "";
  };
  const id = own("volumeId");
  const serial = own("volumeSerial");
  if (id === "" || serial === "") return null;
  return JSON.stringify([id, serial]);
}
