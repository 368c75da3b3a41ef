// The root's updater wiring: the one update session (state, one command at
// a time, the automatic check at start, the auto-open request) mirrored
// into the root's state, and the update dialog's opening, from the menu or
// by itself once nothing stands in its way.

import { watch } from "vue";
import { UpdateSession } from "../update/session";
import type { Root } from "./root";

export interface UpdateFlows {
  readonly session: UpdateSession;
  /** The menu item: opens the dialog and checks, unless a download is under way or done. */
  openDialog(): void;
  closeDialog(): void;
  /** Skips the offered version; the dialog closes when that worked. */
  skipOffered(): Promise<void>;
}

export function updateFlows(root: Root): UpdateFlows {
  const { state, host } = root;
  const session = new UpdateSession({
    bridge: { invoke: (command, args) => host.invoke(command, args), listen: (event, handler) => host.listen(event, handler) },
    desktop: root.desktop,
    isBusy: () => root.busy.value,
    onChange(snapshot) {
      state.updateState = snapshot.state;
      state.updatePending = snapshot.pending;
      state.updateError = snapshot.error;
      state.updateAutoOpen = snapshot.autoOpen;
    },
  });
  root.initializeUpdates = () => session.initialize();
  root.onDispose(() => session.dispose());

  const showDialog = () => {
    root.closeToolsMenu();
    session.clearAutoOpen();
    state.updateDialogOpen = true;
  };

  // A pending request to open is carried out once the page is free for it.
  watch(
    () => state.updateAutoOpen && !root.busy.value && state.view !== "help" && state.dialogKind === null,
    (free) => {
      if (free) showDialog();
    },
  );

  return {
    session,
    openDialog() {
      if (session.openDialog()) showDialog();
    },
    closeDialog() {
      state.updateDialogOpen = false;
    },
    async skipOffered() {
      if (await session.skip()) state.updateDialogOpen = false;
    },
  };
}
