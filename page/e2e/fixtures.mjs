// Records the browser tests answer with: a scanned library, drives, copy
// results and update states, shaped as native code writes them.

import { createHash } from "node:crypto";

const id = (relativePath) => createHash("sha256").update(relativePath).digest("hex");

/** A scanned track under `root` (relative path with "/" separators). */
export function track(root, relativePath, fields = {}) {
  const fileName = relativePath.split("/").pop();
  return {
    id: id(relativePath.replaceAll("/", "\\")),
    path: `${root}/${relativePath}`,
    relativePath,
    fileName,
    extension: fileName.split(".").pop().toLowerCase(),
    sizeBytes: 4_000_000,
    title: null,
    artist: null,
    album: null,
    trackNumber: null,
    discNumber: null,
    durationSeconds: 200,
    ...fields,
  };
}

export const musicRoot = "/media/velmarine/MUSIC";

/** The note every scan puts first among its warnings. */
export const scanOrderNote = "列表顺序不是文件在磁盘上的顺序，播放器也可能按其他顺序播放。";

/** Five tracks, listed by relative path as the scan lists them. */
export function libraryScan() {
  return {
    rootPath: musicRoot,
    tracks: [
      track(musicRoot, "Album/b-river.mp3", { title: "River", artist: "Paper Coast", trackNumber: 2, durationSeconds: 243 }),
      track(musicRoot, "Album/c-harbour.mp3", { title: "Harbour", artist: "Paper Coast", trackNumber: 1, durationSeconds: 198 }),
      track(musicRoot, "a-morning.mp3", { title: "Morning", artist: "Quiet Atlas", trackNumber: 3, durationSeconds: 216 }),
      track(musicRoot, "d-evening.flac", { title: "Evening", trackNumber: 5, sizeBytes: 25_000_000, durationSeconds: 269 }),
      track(musicRoot, "e-night.mp3", { trackNumber: 4, durationSeconds: 187 }),
    ],
    skippedMetadata: 2,
    warnings: [scanOrderNote, "无法读取音频标签/时长（文件仍在列表中）：e-night.mp3；tag error"],
  };
}

export const usbDrive = {
  name: "VELMARINE",
  mountPoint: "/media/velmarine/USB",
  fileSystem: "exFAT",
  totalBytes: 16_000_000_000,
  availableBytes: 8_000_000_000,
  removable: true,
  volumeId: "{5a1e0c3e-0001-4b1d-9d6b-01a2b3c4d5e6}",
  volumeSerial: "1A2B-3C4D",
};

// A FAT stick formatted without a partition table: a serial, no volume ID.
export const fatStick = {
  name: "STICKFAT",
  mountPoint: "/media/you/STICKFAT",
  fileSystem: "FAT32",
  totalBytes: 250_000_000,
  availableBytes: 60_000_000,
  removable: true,
  volumeId: null,
  volumeSerial: "6FE1-BF97",
};

/** A folder never renamed in place. */
export const statusNone = { state: "none", canRestore: false, recordPath: null };

export const musicDrive = {
  ...usbDrive,
  name: "MUSIC",
  mountPoint: musicRoot,
  volumeId: "{5a1e0c3e-0002-4b1d-9d6b-01a2b3c4d5e6}",
  volumeSerial: "5E6F-7A8B",
};

export function updateState(fields = {}) {
  return {
    revision: 1,
    channel: "direct",
    phase: "idle",
    currentVersion: "0.7.5",
    version: null,
    notes: null,
    downloadedBytes: 0,
    totalBytes: null,
    skipped: false,
    installOnExit: false,
    errorCode: null,
    ...fields,
  };
}

/** What a page on a machine with one USB drive and a music drive gets at start. */
export function desktopAnswers(extra = {}) {
  return {
    list_drives: { value: [musicDrive, usbDrive] },
    get_update_state: { value: updateState() },
    check_for_updates: { value: updateState({ revision: 2, phase: "upToDate" }) },
    get_maintenance_status: { value: { state: "none", canRestore: false, recordPath: null } },
    ...extra,
  };
}

/** The desktop above whose folder picker answers the music folder, scanned as `libraryScan` on `musicDrive`. */
export function musicAnswers(extra = {}) {
  return desktopAnswers({
    "plugin:dialog|open": { value: musicRoot },
    scan_library: { value: libraryScan() },
    identify_device: { value: musicDrive },
    ...extra,
  });
}

export function copyResult(outputPath, files, fields = {}) {
  return {
    outputPath,
    filesCopied: files,
    bytesCopied: files * 4_000_000,
    verified: true,
    manifestPath: `${outputPath}/USB-Velmarine-manifest.json`,
    warnings: ["已按所选顺序逐个复制并校验；实际播放仍受设备的文件名、标签、随机播放和缓存规则影响。"],
    ...fields,
  };
}
