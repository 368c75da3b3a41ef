// The in-place reorder of the maintain mode: the preview of the rename plan
// and its dialog, the apply of that plan by its token, the restore of the
// newest run, and the rescan and status query that follow every apply and
// restore, also a failed one, so that the list and the restore button show
// what is on disk; a refusal that renamed nothing keeps the person's order.

import { computed, type ComputedRef } from "vue";
import {
  demoMaintenancePlan,
  validateMaintenancePlan,
  validateMaintenanceResult,
} from "../rules/maintenance-replies";
import type { MaintenancePreview, MaintenanceRequest, MaintenanceResult, MaintenanceStatus } from "../rules/records";
import { TranslatedError } from "./errors";
import type { LibraryFlows } from "./library";
import type { Joined, OperationFlows } from "./operation";
import type { Root } from "./root";
import { ruleLabel, t } from "./texts";

export interface MaintenanceFlows {
  /** A preview can be sent: a loaded status that is not "incomplete", on a drive that renames safely, tracks, and nothing else running. */
  readonly canPreview: ComputedRef<boolean>;
  /** The loaded status says that the folder's drive cannot rename safely: no filename can be changed there. */
  readonly renameRefused: ComputedRef<boolean>;
  /**
   * The panel says that no filename can be changed in this folder (its
   * drive cannot rename safely, or its volume cannot be identified): that
   * one statement stands alone, with nothing said beside it of the drive.
   */
  readonly changesRefused: ComputedRef<boolean>;
  /** Why numbered names may not help the active player ("" for a file-name player). */
  readonly ruleWarning: ComputedRef<string>;
  /** With `joined`, shows that running preview instead of sending one. */
  previewMaintenance(joined?: Joined): Promise<void>;
  openRestoreDialog(): void;
  /** Applies the plan or restores; with `joined`, shows that running change (a restore when `restore`) instead. */
  confirmMaintenance(joined?: Joined, restore?: boolean): Promise<void>;
  closeMaintenanceDialog(): void;
}

/** True when both statuses were read and tell of the same newest run, in the same state. */
function sameStatus(before: MaintenanceStatus | null, after: MaintenanceStatus | null): boolean {
  return (
    before !== null &&
    after !== null &&
    before.state === after.state &&
    before.canRestore === after.canRestore &&
    before.recordPath === after.recordPath
  );
}

/** A new request id: a version 4 UUID in its 36-character form. */
const newRequestId = (): string => crypto.randomUUID();

export function maintenanceFlows(
  root: Root,
  library: LibraryFlows,
  operation: OperationFlows,
  loadMaintenanceStatus: (path?: string) => Promise<void>,
): MaintenanceFlows {
  const { state, host } = root;

  // Told by the status before anything is tried: the apply or restore
  // would be refused at its first rename.
  const renameRefused = computed(() => state.maintenanceStatus?.canRename === false);
  const changesRefused = computed(() => renameRefused.value || state.statusVolumeUnread);
  const canPreview = computed(
    () =>
      root.desktop &&
      !state.demo &&
      !root.busy.value &&
      state.sourceFolder !== "" &&
      state.tracks.length > 0 &&
      state.maintenanceStatus !== null &&
      state.statusError === "" &&
      state.maintenanceStatus.state !== "incomplete" &&
      !renameRefused.value,
  );
  const ruleWarning = computed(() => {
    const profile = state.activeProfile;
    if (profile === null) return t("maintenance.unknown");
    if (profile.rule === "filename") return "";
    return t("maintenance.incompatible", { rule: ruleLabel(profile.rule) });
  });

  const flows: MaintenanceFlows = {
    canPreview,
    renameRefused,
    changesRefused,
    ruleWarning,

    async previewMaintenance(joined) {
      if (joined === undefined) {
        if (root.busy.value) return;
        if (state.demo) {
          state.dialogPlan = demoMaintenancePlan(state.scanResult?.rootPath ?? "DEMO", state.tracks);
          state.dialogKind = "preview";
          return;
        }
        if (!canPreview.value) return;
      }
      const requestId = joined?.requestId ?? newRequestId();
      const sourceRoot = state.sourceFolder;
      let plan: MaintenancePreview | null = null;
      await operation.runFrame({
        kind: "preview",
        requestId,
        path: sourceRoot,
        about: ["source"],
        begin: () => {
          state.dialogPlan = null;
        },
        joined,
        run: async () => {
          // Every track in list order: the search filter and the selection play no part.
          const request: MaintenanceRequest = { sourceRoot, trackPaths: state.tracks.map((track) => track.path) };
          plan = validateMaintenancePlan(await (joined?.reply() ?? host.invoke("preview_maintenance", { requestId, request })));
        },
        // The folder may now hold a run that needs recovery.
        afterFailure: () => loadMaintenanceStatus(sourceRoot),
        settle: async () => {
          // A Cancel pressed after the reply came drops the plan.
          if (plan === null || state.cancelRequested) return;
          state.dialogPlan = plan;
          state.dialogKind = "preview";
        },
      });
    },

    openRestoreDialog() {
      const restorable = state.maintenanceStatus?.canRestore === true && !renameRefused.value;
      if (!root.desktop || state.demo || root.busy.value || !restorable) return;
      state.dialogPlan = null;
      state.dialogKind = "restore";
    },

    async confirmMaintenance(joined, restore = state.dialogKind === "restore") {
      // The token is read before the dialog (and with it the plan) is cleared.
      const token = state.dialogPlan?.token ?? "";
      if (joined === undefined) {
        if (!root.desktop || state.demo || root.busy.value || state.dialogKind === null) return;
        if (restore ? state.maintenanceStatus?.canRestore !== true : token === "" || (state.dialogPlan?.changedFiles ?? 0) <= 0) {
          return;
        }
      }
      const sourceRoot = state.sourceFolder;
      const requestId = joined?.requestId ?? newRequestId();
      const arrangement = library.arrangement();
      const statusBefore = state.maintenanceStatus;
      let result: MaintenanceResult | null = null;
      await operation.runFrame({
        kind: restore ? "restore" : "maintain",
        requestId,
        path: sourceRoot,
        about: ["source"],
        begin: () => {
          state.dialogKind = null;
          state.dialogPlan = null;
          state.lastMaintenanceResult = null;
        },
        joined,
        run: async () => {
          const reply = await (joined?.reply() ??
            (restore
              ? host.invoke("restore_maintenance", { sourceRoot, requestId })
              : host.invoke("apply_maintenance", { token, requestId })));
          const checked = validateMaintenanceResult(reply);
          if (checked.verified !== true) throw new TranslatedError(() => t("maintenance.notVerified"));
          result = checked;
        },
        // Success or failure, the list and the status are read again with
        // the overlay still up; the result is set after the rescan, since
        // a new list clears any earlier result. A refusal that left the
        // folder's recovery record as it was renamed nothing: the person's
        // arrangement is laid back over the fresh list, so that it can
        // still be copied elsewhere.
        settle: async () => {
          await Promise.all([library.scanSource(sourceRoot, true), loadMaintenanceStatus(sourceRoot)]);
          if (result === null && state.scanResult !== null && sameStatus(statusBefore, state.maintenanceStatus)) {
            library.layBack(arrangement);
          }
          state.lastMaintenanceResult = result;
          state.lastWasRestore = restore;
        },
      });
    },

    closeMaintenanceDialog() {
      state.dialogKind = null;
      state.dialogPlan = null;
    },
  };
  return flows;
}
