// A stand-in for the native side that keeps state, for the browser tests
// of what the page shows after a write: drives whose free space the copies
// use up, folders that exist once a copy or a test-clip run made them, a
// copy that stops at a cancel or fails at a chosen file, and renaming in
// place refused before anything is renamed, and a write refused when its
// target is no longer on the drive chosen for it. It answers with the texts
// and records native code sends; a failure about a folder left behind or
// found already there gives that folder beside its text.
//
// `installStandIn` runs in the page (an init script, after the fake bridge
// of harness.mjs), so it is written without anything from outside itself;
// the test reads and changes the world through window.__world.

/**
 * The world at start:
 *   drives   Drive records; list_drives and identify_device answer from them
 *   folders  paths of folders that already exist
 *   scans    LibraryScan by folder path
 *   status   the maintenance status of every folder
 *   statusError  the error text get_maintenance_status fails with instead, when set
 *   stopAt   0-based file of a copy that waits there for cancel_operation
 *   failAt   0-based file of a copy whose write fails (once)
 *   goneAtEnd  mount points of drives that leave the drive list as a write to them ends
 *            (unmounted lazily while it finished)
 *   refuseRename  the error text apply_maintenance fails with, renaming nothing
 */
export function installStandIn(start) {
  const world = JSON.parse(JSON.stringify(start));
  world.folders = new Set(world.folders ?? []);
  world.cancelled = false;
  window.__world = world;

  const clone = (value) => JSON.parse(JSON.stringify(value));
  const copy = (value) => Promise.resolve(clone(value));
  const fail = (text) => Promise.reject(text);
  const failIn = (message, folder) => Promise.reject({ message, folder });
  // A path as native code quotes it in a text: whole up to 1 KiB, else its
  // first and last 500 bytes at the most, cut between characters, around "…".
  const quoted = (path) => {
    const size = (text) => new TextEncoder().encode(text).length;
    if (size(path) <= 1024) return path;
    const end = (characters) => {
      let kept = "";
      for (const character of characters) {
        if (size(kept) + size(character) > 500) break;
        kept += character;
      }
      return kept;
    };
    const characters = Array.from(path);
    return `${end(characters)}…${Array.from(end(characters.reverse())).reverse().join("")}`;
  };
  const join = (base, name) => `${base.replace(/\/+$/, "")}/${name}`;
  const driveAt = (path) =>
    world.drives
      .filter((drive) => path === drive.mountPoint || path.startsWith(`${drive.mountPoint.replace(/\/+$/, "")}/`))
      .sort((a, b) => b.mountPoint.length - a.mountPoint.length)[0] ?? null;
  const emit = (fields) =>
    window.__emit("prepare-progress", { phase: "copying", completedFiles: 0, totalFiles: 0, copiedBytes: 0, totalBytes: 0, currentFile: "", ...fields });
  const tick = () => new Promise((resolve) => setTimeout(resolve, 10));
  const untilCancelled = async () => {
    for (let waited = 0; !world.cancelled && waited < 120_000; waited += 10) await tick();
  };
  // The page's test of a drive seen again: by its key where the chosen
  // drive has one, else by all that is known of it.
  const keyOf = (drive) => {
    const id = (drive.volumeId ?? "").trim().toLowerCase();
    const serial = (drive.volumeSerial ?? "").trim().toLowerCase();
    return id === "" || serial === "" ? null : JSON.stringify([id, serial]);
  };
  const facts = (drive) =>
    JSON.stringify([(drive.volumeId ?? "").trim().toLowerCase(), (drive.volumeSerial ?? "").trim().toLowerCase(), drive.name, drive.fileSystem, drive.totalBytes]);
  const onChosen = (chosen, found) => {
    if (found === null) return false;
    const key = keyOf(chosen);
    return key !== null ? keyOf(found) === key : keyOf(found) === null && facts(chosen) === facts(found);
  };
  // The refusal of a write whose target is not on the drive chosen for it; null where it is, or for a folder destination.
  const notOnChosen = (targetPath, chosen) =>
    chosen === undefined || chosen === null || onChosen(chosen, driveAt(targetPath))
      ? null
      : fail(`目标位置已不在所选设备上，未写入任何内容：${targetPath}`);
  const tracksByPath = () => new Map(Object.values(world.scans).flatMap((scan) => scan.tracks.map((track) => [track.path, track])));

  // Files written one by one into `output` on `drive`, with the events the
  // copy engine sends; a cancel or a failure leaves the folder and the
  // files written so far, the current one cut short.
  async function writeFiles(drive, output, files) {
    const totalBytes = files.reduce((sum, file) => sum + file.size, 0);
    let copiedBytes = 0;
    for (const [index, file] of files.entries()) {
      const event = { totalFiles: files.length, totalBytes, completedFiles: index, currentFile: file.name };
      emit({ ...event, copiedBytes });
      if (world.stopAt === index) {
        world.stopAt = undefined;
        await untilCancelled();
      }
      const half = Math.floor(file.size / 2);
      if (world.cancelled) {
        if (drive !== null) drive.availableBytes -= half;
        return failIn(`操作已取消。未完成目录已保留：${quoted(output)}`, output);
      }
      if (world.failAt === index) {
        world.failAt = undefined;
        if (drive !== null) drive.availableBytes -= half;
        return failIn(`写入 ${file.name} 失败：Input/output error (os error 5)；未完成目录已保留（不会自动删除文件）：${quoted(output)}`, output);
      }
      copiedBytes += file.size;
      if (drive !== null) drive.availableBytes -= file.size;
      emit({ ...event, copiedBytes });
      await tick();
      emit({ ...event, phase: "verifying", copiedBytes, completedFiles: index + 1 });
    }
    if (drive !== null && (world.goneAtEnd ?? []).includes(drive.mountPoint)) {
      world.drives = world.drives.filter((listed) => listed !== drive);
    }
    return null;
  }

  const result = (output, files, manifest) => ({
    outputPath: output,
    filesCopied: files.length,
    bytesCopied: files.reduce((sum, file) => sum + file.size, 0),
    verified: true,
    manifestPath: join(output, manifest),
    warnings: [],
  });

  const commands = {
    list_drives: () => copy(world.drives),
    identify_device: ({ path }) => copy(driveAt(path)),
    scan_library: ({ path }) => (Object.hasOwn(world.scans, path) ? copy(world.scans[path]) : fail(`无法扫描所选文件夹：${path}`)),
    get_maintenance_status: () => (world.statusError === undefined ? copy(world.status) : fail(world.statusError)),
    cancel_operation: () => {
      world.cancelled = true;
      return Promise.resolve(null);
    },

    async prepare_usb({ request }) {
      world.cancelled = false;
      const known = tracksByPath();
      const files = request.trackPaths.map((path, index) => {
        const track = known.get(path);
        const name = request.numberedNames ? `${String(index + 1).padStart(6, "0")}_JVX_${track.fileName}` : track.fileName;
        return { name, size: track.sizeBytes };
      });
      const refused = notOnChosen(request.targetPath, request.targetVolume);
      if (refused !== null) return refused;
      const drive = driveAt(request.targetPath);
      const needed = files.reduce((sum, file) => sum + file.size, 0) + 1_048_576 + 65_536 * files.length;
      if (drive !== null && drive.totalBytes > 0 && drive.availableBytes < needed) {
        return fail(`目标可用空间不足：需要至少 ${needed} 字节（含保留空间），当前 ${drive.availableBytes} 字节。`);
      }
      const output = request.folderName === "" ? request.targetPath : join(request.targetPath, request.folderName);
      if (request.folderName !== "") {
        if (world.folders.has(output)) return failIn(`目标已存在，不会覆盖：${quoted(output)}。请换一个新文件夹名称。`, output);
        world.folders.add(output);
      }
      const failure = await writeFiles(drive, output, files);
      return failure ?? result(output, files, "USB-Velmarine-manifest.json");
    },

    async create_diagnostic({ targetPath, folderName, targetVolume }) {
      world.cancelled = false;
      const refused = notOnChosen(targetPath, targetVolume);
      if (refused !== null) return refused;
      const output = join(targetPath, folderName);
      if (world.folders.has(output)) return failIn(`目标已存在，不会覆盖：${quoted(output)}。请换一个新文件夹名称。`, output);
      world.folders.add(output);
      const files = [3, 1, 4, 2].map((number) => ({ name: `0${number}-tone.mp3`, size: 60_000 }));
      const failure = await writeFiles(driveAt(targetPath), output, files);
      return failure ?? result(output, files, "USB-Velmarine-manifest.json");
    },

    preview_maintenance({ request }) {
      const entries = request.trackPaths.map((path, index) => {
        const cut = path.lastIndexOf("/");
        return { fromPath: path, toPath: `${path.slice(0, cut + 1)}${String(index + 1).padStart(6, "0")}_JVX_${path.slice(cut + 1)}` };
      });
      const changedFiles = entries.filter((entry) => entry.fromPath !== entry.toPath).length;
      return copy({ token: "7-1", sourceRoot: request.sourceRoot, changedFiles, entries });
    },
    apply_maintenance: () => fail(world.refuseRename ?? "maintenance:renameUnsupported"),
  };

  window.__standIn = (command, args) => (Object.hasOwn(commands, command) ? commands[command](args ?? {}) : undefined);
}
