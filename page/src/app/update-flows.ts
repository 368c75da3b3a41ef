// The root's updater wiring: one controller, one updater command at a
// time, the first state and the automatic check at mount, the update
// dialog's opening (from the menu, or by itself after certain changes of
// state) and skipping the offered version.

import { watch } from "vue";
import { normalizeUpdateError } from "../i18n";
import type { UpdateState } from "../rules/records";
import type { Root } from "./root";
import { UpdateController } from "./updates";

export interface UpdateFlows {
  /** The menu item: opens the dialog and checks, unless a download is under way or done. */
  openDialog(): Promise<void>;
  closeDialog(): void;
  /** Skips the offered version; the dialog closes when that worked. */
  skipOffered(): Promise<void>;
}

/**
 * True when the change from `previous` to `next` should open the dialog by
 * itself: a new offer after a check or of another version, a finished
 * download, or a failure of an install (or of a ready update) that is not
 * the refusal of a busy page.
 */
export function wantsAutoOpen(previous: UpdateState, next: UpdateState): boolean {
  if (next.phase === "available" && !next.skipped && (previous.phase === "checking" || previous.version !== next.version)) {
    return true;
  }
  if (next.phase === "ready" && previous.phase === "downloading") return true;
  return next.errorCode !== null && next.errorCode !== "busy" && (previous.phase === "installing" || next.phase === "ready");
}

export function updateFlows(root: Root): UpdateFlows {
  const { state, host } = root;
  const controller = new UpdateController(
    {
      invoke: (command, args) => host.invoke(command, args),
      listen: (handler) => host.listen("update-state", handler),
    },
    (next) => {
      const previous = state.updateState;
      state.updateState = next;
      if (wantsAutoOpen(previous, next)) state.updateAutoOpen = true;
    },
  );
  root.onDispose(() => controller.dispose());

  root.runUpdateCommand = async (command, args) => {
    if (!root.desktop || state.updatePending || state.updateState.phase === "installing") return;
    if ((command === "install_update" || command === "set_update_install_on_exit") && root.busy.value) return;
    state.updatePending = true;
    state.updateError = null;
    try {
      await controller.run(command, args);
    } catch (error) {
      state.updateError = normalizeUpdateError(error);
    } finally {
      state.updatePending = false;
    }
  };

  root.initializeUpdates = async () => {
    if (!root.desktop) return;
    try {
      const first = await controller.initialize();
      if (first?.phase === "idle") await root.runUpdateCommand("check_for_updates", { manual: false });
    } catch {
      state.updateError = "stateFailed";
    }
  };

  const showDialog = () => {
    root.closeToolsMenu();
    state.updateAutoOpen = false;
    state.updateDialogOpen = true;
  };

  // A pending request to open is carried out once the page is free for it.
  watch(
    () => state.updateAutoOpen && !root.busy.value && state.view !== "help" && state.dialogKind === null,
    (ready) => {
      if (ready) showDialog();
    },
  );

  return {
    async openDialog() {
      if (root.busy.value) return;
      showDialog();
      const phase = state.updateState.phase;
      if (phase !== "downloading" && phase !== "ready" && phase !== "installing") {
        await root.runUpdateCommand("check_for_updates", { manual: true });
      }
    },
    closeDialog() {
      state.updateDialogOpen = false;
    },
    async skipOffered() {
      await root.runUpdateCommand("skip_update");
      if (state.updateState.skipped && state.updateError === null && state.updateState.errorCode === null) {
        state.updateAutoOpen = false;
        state.updateDialogOpen = false;
      }
    },
  };
}
