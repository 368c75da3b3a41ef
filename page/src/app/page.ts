// The whole page's state and flows, put together once by the root
// component and handed to the views.

import { inject, watch, type InjectionKey } from "vue";
import type { Host } from "../host/core";
import { deviceFlows, type DeviceFlows } from "./devices";
import { historyFlows, type HistoryFlows } from "./history";
import { libraryFlows, type LibraryFlows } from "./library";
import { maintenanceFlows, type MaintenanceFlows } from "./maintenance";
import { operationFlows, type OperationFlows } from "./operation";
import { createRoot, libraryViewKey, mountRoot, type Root, type RootOptions } from "./root";
import { resumeFlow } from "./resume";
import { sessionFlows } from "./session";
import { statusFlow } from "./status";
import { updateFlows, type UpdateFlows } from "./update-flows";
import { writeFlows, type WriteFlows } from "./writes";

export interface Page {
  root: Root;
  library: LibraryFlows;
  devices: DeviceFlows;
  operation: OperationFlows;
  writes: WriteFlows;
  maintenance: MaintenanceFlows;
  history: HistoryFlows;
  updates: UpdateFlows;
  loadMaintenanceStatus(path?: string): Promise<void>;
  /** The work of the mount (subscriptions, drive list, update state), then the page's way back to where the page before it was. */
  mount(): void;
  /** What goes when the root is removed. */
  dispose(): void;
}

export const pageKey: InjectionKey<Page> = Symbol("page");

/** Builds the page on `host`; call inside the root component's setup (or an effect scope). */
export function createPage(host: Host, options: RootOptions = {}): Page {
  const root = createRoot(host, options);
  const { state } = root;
  const devices = deviceFlows(root);
  const loadMaintenanceStatus = statusFlow(root);
  const library = libraryFlows(root, { identifyPath: devices.identifyPath, loadMaintenanceStatus });
  const operation = operationFlows(root, devices);
  const writes = writeFlows(root, library, operation, devices);
  const maintenance = maintenanceFlows(root, library, operation, loadMaintenanceStatus);
  const history = historyFlows(root, devices, options.storage);
  const updates = updateFlows(root);
  const session = sessionFlows(root, library, options.session);
  root.keepSession = session.keep;
  const resume = resumeFlow(root, { session, library, operation, writes, maintenance, loadMaintenanceStatus });

  // A dialog of the maintain mode, and the result of its last change, are
  // about one folder, one list and one mode.
  watch(
    [() => state.sourceFolder, () => state.tracks, () => state.mode],
    () => {
      state.dialogKind = null;
      state.dialogPlan = null;
      state.lastMaintenanceResult = null;
    },
    { flush: "sync" },
  );

  // A stop is what the person asked for: once they have moved on to another
  // view (or mode), its box has been seen and is not shown again when they
  // come back. Help and About leave the view they open over as it is.
  watch(
    () => (root.effectiveView.value === "library" ? libraryViewKey(state.mode) : root.effectiveView.value),
    (_, left) => root.operationStopped.capture(left)(""),
  );

  return {
    root,
    library,
    devices,
    operation,
    writes,
    maintenance,
    history,
    updates,
    loadMaintenanceStatus,
    mount: () => {
      mountRoot(root);
      void resume();
    },
    dispose: () => root.dispose(),
  };
}

/** The page, inside any component below the root. */
export function usePage(): Page {
  const page = inject(pageKey);
  if (page === undefined) throw new Error("usePage() outside the page root");
  return page;
}
