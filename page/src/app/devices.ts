// Destinations and devices: the drive list, the folder dialog for a
// destination, the identification of the volume at the device path, and
// the re-check before every write that it is still the same volume.

import { watch } from "vue";
import { deviceKey } from "../rules/device-key";
import { cleanPath } from "../rules/names";
import type { Drive } from "../rules/records";
import { describeError, TranslatedError } from "./errors";
import type { Root } from "./root";
import type { Message } from "./state";
import { t } from "./texts";

/**
 * True for a drive that can never be remembered because it has no volume ID
 * (a drive formatted without a partition table); copying to it still works.
 */
export function lacksVolumeId(drive: Drive | null): drive is Drive {
  return drive !== null && deviceKey(drive) === null && (drive.volumeId ?? "").trim() === "";
}

/** The name a message gives `drive`: its label, or where it is mounted when it has none. */
export function driveName(drive: Drive): string {
  return drive.name.trim() || cleanPath(drive.mountPoint);
}

export interface DeviceFlows {
  refreshDrives(): Promise<void>;
  chooseTarget(): Promise<void>;
  /** `keepMessage`: leaves the device message as it is (it explains why the path changed). */
  identifyPath(path: string, keepMessage?: boolean): Promise<void>;
  /**
   * Fails with a TranslatedError unless the volume at `path` still has
   * `key` (null: a volume whose identity cannot be read, as before).
   */
  recheckDevice(key: string | null, path: string): Promise<void>;
  /** Reads the drive list again after a write, before its outcome is shown. */
  rereadDrives(): Promise<void>;
}

export function deviceFlows(root: Root): DeviceFlows {
  const { state, host } = root;
  // Set when the destination is dropped for a reason the device message (or
  // the flow that dropped it) gives: the identification of the path that the
  // device path falls back to then leaves that message in place.
  let explainedDrop = false;
  const dropTarget = () => {
    const before = root.devicePath.value;
    state.targetPath = "";
    const after = root.devicePath.value;
    if (after !== before && after !== "") explainedDrop = true;
  };

  // `afterWrite`: the write that used the drives has ended, though its
  // overlay is still up; a refresh of the person's that answers while a
  // write runs changes only the list, so that the write's target and its
  // identified device stay as they are.
  const readDrives = async (afterWrite: boolean) => {
    const notice = root.notice.capture();
    const deviceMessage = root.deviceMessage.capture();
    state.drivesLoading = true;
    try {
      const drives = await host.invoke<Drive[] | null>("list_drives");
      state.drives = Array.isArray(drives) ? drives : [];
      const identified = state.identifiedDevice;
      const key = identified === null ? null : deviceKey(identified);
      if (!state.demo && (afterWrite || state.operationKind === null) && identified !== null && key !== null) {
        const found = state.drives.find((drive) => deviceKey(drive) === key);
        if (found !== undefined && found.mountPoint === identified.mountPoint) {
          root.memory.remember(found);
          state.identifiedDevice = found;
        } else {
          state.identifiedDevice = null;
          root.memory.forget();
          if (state.identifiedPath === state.targetPath) dropTarget();
          // Said once the destination it explains has gone.
          deviceMessage(
            found !== undefined
              ? () => t("已找到同一个设备，当前盘符为 {path}。请重新选择目标位置后使用，历史记录仍保留。", { path: cleanPath(found.mountPoint) })
              : () => t("当前设备未出现在磁盘列表中，请重新连接后选择目标。历史记录仍保留，盘符相同也不会自动套用规则。"),
          );
        }
      }
    } catch (error) {
      notice(() => t("无法读取磁盘列表，请通过“选择文件夹”选择目标：{detail}", { detail: describeError(error) }));
    } finally {
      state.drivesLoading = false;
    }
  };

  const flows: DeviceFlows = {
    async refreshDrives() {
      if (!root.desktop || root.busy.value) return;
      await readDrives(false);
    },

    async chooseTarget() {
      if (!root.desktop || root.busy.value) return;
      const notice = root.notice.capture();
      try {
        const path = await host.pickFolder(t("选择 U 盘或目标文件夹"));
        if (path !== null) state.targetPath = path;
      } catch (error) {
        notice(() => t("未能选择目标位置：{detail}", { detail: describeError(error) }));
      }
    },

    async identifyPath(path, keepMessage = false) {
      if (!root.desktop || state.demo || path === "") return;
      const write = root.deviceMessage.capture();
      const message = (text: Message) => {
        if (!keepMessage) write(text);
      };
      const maintain = state.mode === "maintain";
      const number = ++root.counters.identify;
      const newest = () => number === root.counters.identify;
      state.identifying = true;
      message("");
      root.memory.forget();
      state.identifiedDevice = null;
      state.identifiedPath = path;
      try {
        const reply = await host.invoke<Drive | null>("identify_device", { path });
        if (!newest() || state.demo) return;
        state.identifiedDevice = reply;
        const key = reply === null ? null : deviceKey(reply);
        if (reply !== null && key !== null) {
          const hadPlayers = root.memory.hasSavedPlayers(key);
          root.memory.remember(reply);
          state.linkDeviceKey = key;
          const name = reply.name;
          message(hadPlayers ? () => t("已识别 {name}，可使用已保存的播放器规则。", { name }) : () => t("已识别 {name}。", { name }));
        } else if (lacksVolumeId(reply)) {
          const name = driveName(reply);
          message(
            maintain
              ? () => t("{name} 没有卷标识，无法记住这台设备；仍可整理文件，不会套用已保存的播放器规则。", { name })
              : () => t("{name} 没有卷标识，无法记住这台设备；仍可复制音乐。", { name }),
          );
        } else {
          message(maintain ? () => t("maintenance.noIdentity") : () => t("暂时无法记住这台设备，仍可复制音乐。"));
        }
      } catch (error) {
        if (newest()) {
          message(() => t("暂时无法识别设备身份：{detail}。文件整理仍可继续，历史规则不会自动套用。", { detail: describeError(error) }));
        }
      } finally {
        if (newest()) state.identifying = false;
      }
    },

    async recheckDevice(key, path) {
      try {
        const reply = await host.invoke<Drive | null>("identify_device", { path });
        if (reply === null || deviceKey(reply) !== key || state.identifiedPath !== path) {
          throw new TranslatedError(() => t("设备已断开、身份改变或目标已变更。"));
        }
        state.identifiedDevice = reply;
        root.memory.remember(reply);
      } catch (failure) {
        state.identifiedDevice = null;
        root.memory.forget();
        state.showResult = false;
        // "Recognized …" is no longer true of the device at this path.
        root.deviceMessage.set("");
        if (state.targetPath === path) dropTarget();
        throw new TranslatedError(() =>
          t("{detail} 请重新选择目标设备后再操作；不会套用原设备的规则。", { detail: describeError(failure) }),
        );
      }
    },
    rereadDrives() {
      return root.desktop ? readDrives(true) : Promise.resolve();
    },
  };

  root.refreshDrives = flows.refreshDrives;

  // The device at the device path is identified whenever that path changes;
  // an emptied path forgets the identification. (A device message about the
  // path before goes with it: it is about the device path of its view.)
  watch(root.devicePath, (path) => {
    const keepMessage = explainedDrop;
    explainedDrop = false;
    if (path !== "") {
      void flows.identifyPath(path, keepMessage);
      return;
    }
    root.counters.identify += 1;
    state.identifying = false;
    state.identifiedDevice = null;
    state.identifiedPath = "";
    root.memory.forget();
  });
  return flows;
}
