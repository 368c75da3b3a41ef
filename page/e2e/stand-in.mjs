// A stand-in for the native side that keeps state, for the browser tests
// of what the page shows after a write: drives whose free space the copies
// use up, folders that exist once a copy or a test-clip run made them, a
// copy that stops at a cancel or fails at a chosen file, and renaming in
// place refused before anything is renamed. It answers with the texts and
// records native code sends.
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
        return fail(`操作已取消。未完成目录已保留：${output}`);
      }
      if (world.failAt === index) {
        world.failAt = undefined;
        if (drive !== null) drive.availableBytes -= half;
        return fail(`写入 ${file.name} 失败：Input/output error (os error 5)；未完成目录已保留（不会自动删除文件）：${output}`);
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
    get_maintenance_status: () => copy(world.status),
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
      const drive = driveAt(request.targetPath);
      const needed = files.reduce((sum, file) => sum + file.size, 0) + 1_048_576 + 65_536 * files.length;
      if (drive !== null && drive.totalBytes > 0 && drive.availableBytes < needed) {
        return fail(`目标可用空间不足：需要至少 ${needed} 字节（含保留空间），当前 ${drive.availableBytes} 字节。`);
      }
      const output = request.folderName === "" ? request.targetPath : join(request.targetPath, request.folderName);
      if (request.folderName !== "") {
        if (world.folders.has(output)) return fail(`目标已存在，不会覆盖：${output}。请换一个新文件夹名称。`);
        world.folders.add(output);
      }
      const failure = await writeFiles(drive, output, files);
      return failure ?? result(output, files, "USB-Velmarine-manifest.json");
    },

    async create_diagnostic({ targetPath, folderName }) {
      world.cancelled = false;
      const output = join(targetPath, folderName);
      if (world.folders.has(output)) return fail(`目标已存在，不会覆盖：${output}。请换一个新文件夹名称。`);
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
