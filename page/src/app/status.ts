// The maintenance status of the source folder, loaded together with its
// scan: whether an earlier in-place reorder can be undone or must be
// recovered first. Only the newest request for the current folder applies.

import { maintenanceErrorKey, type UiKey } from "../i18n";
import { validateMaintenanceStatus } from "../rules/maintenance-replies";
import { describeError } from "./errors";
import type { Root } from "./root";
import { t } from "./texts";

// The status of a volume whose identity cannot be read, by the key of the refusal.
const volumeStatusKeys = new Map<string, UiKey>([
  ["maintenance.errorVolume", "maintenance.statusVolume"],
  ["maintenance.errorVolumeId", "maintenance.statusVolumeId"],
]);

export function statusFlow(root: Root): (path?: string) => Promise<void> {
  const { state, host } = root;
  return async (path = state.sourceFolder) => {
    const number = ++root.counters.status;
    const applies = () => number === root.counters.status && path === state.sourceFolder;
    state.maintenanceStatus = null;
    state.statusError = "";
    state.statusVolumeUnread = false;
    if (!root.desktop || state.demo || path === "") {
      state.statusLoading = false;
      return;
    }
    state.statusLoading = true;
    try {
      const status = validateMaintenanceStatus(await host.invoke("get_maintenance_status", { sourceRoot: path }));
      if (applies()) state.maintenanceStatus = status;
    } catch (error) {
      // A volume whose identity cannot be read has no record to check yet:
      // the panel says what is missing, and that filenames cannot be saved
      // here (nothing was tried, so nothing is said to be unchanged).
      const unidentified = volumeStatusKeys.get(maintenanceErrorKey(error)?.key ?? "");
      if (applies()) {
        state.statusError =
          unidentified !== undefined ? () => t(unidentified) : () => t("maintenance.statusFailed", { detail: describeError(error) });
        state.statusVolumeUnread = unidentified !== undefined;
      }
    } finally {
      if (number === root.counters.status) state.statusLoading = false;
    }
  };
}
