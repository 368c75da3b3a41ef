// The start of a page loaded in a window where a page ran before it (its
// web process ended, or it was reloaded): the page comes back as it was
// (the kept session: its views, its folder scanned again and its
// arrangement laid back), and a write that the page before it started and
// that still runs, or whose reply reached no page, is shown as that page
// would have shown it: its overlay with the last progress, then its
// outcome, by the flow of its kind.

import type { LibraryFlows } from "./library";
import type { MaintenanceFlows } from "./maintenance";
import type { Joined, OperationFlows, RunningWrite } from "./operation";
import type { Root } from "./root";
import type { KeptSession, SessionFlows } from "./session";
import type { WriteFlows } from "./writes";

export interface ResumeDependencies {
  session: SessionFlows;
  library: LibraryFlows;
  operation: OperationFlows;
  writes: WriteFlows;
  maintenance: MaintenanceFlows;
  loadMaintenanceStatus(path?: string): Promise<void>;
}

/** Runs at mount; settles once the page is back and any write it took over has ended. */
export function resumeFlow(root: Root, deps: ResumeDependencies): () => Promise<void> {
  const { state } = root;
  const { session, library, operation, writes, maintenance, loadMaintenanceStatus } = deps;

  // The flow of the write's kind, which shows it as its own. A status read
  // has no overlay: the page is busy with it until it ends.
  const takeOver = (running: RunningWrite, joined: Joined): Promise<unknown> => {
    switch (running.kind) {
      case "prepare":
      case "diagnose":
        return writes.runWrite(running.kind, joined);
      case "preview":
        return maintenance.previewMaintenance(joined);
      case "maintain":
      case "restore":
        return maintenance.confirmMaintenance(joined, running.kind === "restore");
      case "status":
        state.statusLoading = true;
        return joined
          .reply()
          .catch(() => undefined)
          .finally(() => {
            state.statusLoading = false;
          });
    }
  };

  // The kept folder scanned again, its arrangement laid back.
  const scanKept = (kept: KeptSession | null): Promise<void> => {
    if (kept === null || kept.sourceFolder === "" || state.demo) return Promise.resolve();
    return library.scanSource(kept.sourceFolder).then(() => session.layBack(kept));
  };

  return async () => {
    if (!root.desktop) return;
    const kept = session.read();
    // Nothing is kept while the kept session is put back.
    session.pause();
    if (kept !== null) session.restore(kept);
    let scanned: Promise<void> = Promise.resolve();
    let taken: Promise<unknown> = Promise.resolve();
    const started = operation
      .findRunning()
      .catch(() => null)
      .then((write) => {
        // A change of names scans the folder itself when it ends; every
        // other write is shown over the list scanned again, its outcome
        // once the list is back (a new list clears an outcome).
        if (write?.kind !== "maintain" && write?.kind !== "restore") scanned = scanKept(kept);
        // Without a kept session (the write was sent by a direct call) the
        // test clips are shown in their own view, where their result shows.
        if (kept === null && write?.kind === "diagnose") {
          state.view = "diagnose";
          state.backStack = ["library"];
        }
        if (write !== null) taken = takeOver(write, operation.join(write, scanned));
      });
    root.whenJoined = () => started;
    await started;
    await Promise.all([scanned, taken]);
    session.resume();
    if (state.sourceFolder !== "" && state.maintenanceStatus === null && !state.statusLoading) {
      await loadMaintenanceStatus();
    }
  };
}
