// The saved devices and player rules: the device history in memory and in
// page storage (every change goes through commitHistory: memory first,
// storage second), the memory hook of the device flows, step 2 of the test
// view (the heard order, its rule, saving a player for the identified
// device), using a saved rule on the list order, and the saved-devices
// view's delete and link.

import { computed, watch, type ComputedRef } from "vue";
import {
  addPlayer,
  deviceKey,
  draftPlayer,
  loadHistory,
  rememberDevice,
  saveHistory,
  selectPlayer,
  type DeviceHistory,
  type HistoryStorage,
  type PlayerDraft,
  type PlayerProfile,
  type SavedDevice,
} from "../history";
import { parseHeardOrder, PlayRule, type HeardOrder, type PlayRuleRow } from "../rules/play-rules";
import { sortTracks } from "../rules/tracks";
import { driveName, whyUnremembered, type DeviceFlows, type Unremembered } from "./devices";
import { describeError } from "./errors";
import type { DeviceMemory, Root } from "./root";
import { currentLocale, ruleLabel, t } from "./texts";

export interface HistoryFlows {
  /** The hook the device flows call on identification, re-check and loss. */
  readonly memory: DeviceMemory;
  /** `deviceKey` of the identified device, or null. */
  readonly identifiedKey: ComputedRef<string | null>;
  /** The saved device of the identified key, if any. */
  readonly currentDevice: ComputedRef<SavedDevice | null>;
  /** The identified drive's name and what it lacks, when it can never be remembered. */
  readonly unrememberable: ComputedRef<{ name: string; missing: Unremembered } | null>;
  readonly heardOrder: ComputedRef<HeardOrder>;
  /** The rule of a valid heard order that names one. */
  readonly heardRule: ComputedRef<PlayRuleRow | null>;

  /** Makes `next` the history in memory and stores it; true when storage took it. */
  commitHistory(next: DeviceHistory): boolean;
  reloadHistory(): void;
  savePlayer(): Promise<void>;
  useRule(device: SavedDevice, player: PlayerProfile): Promise<void>;
  clearActiveProfile(): void;
  deleteDeviceRecord(key: string): void;
  linkLegacyPlayer(player: PlayerProfile): void;
}

/** The page's own local storage, read at each call (so a refusal to reach it is a storage failure). */
function pageStorage(): HistoryStorage {
  return {
    getItem: (key) => window.localStorage.getItem(key),
    setItem: (key, value) => window.localStorage.setItem(key, value),
  };
}

/** The local date and time of an ISO-8601 text in the current language; "时间未知" when it is no date. */
export function formatSeenTime(text: string): string {
  const time = Date.parse(text);
  if (Number.isNaN(time)) return t("时间未知");
  try {
    return new Date(time).toLocaleString(currentLocale());
  } catch {
    return new Date(time).toLocaleString();
  }
}

export function historyFlows(root: Root, devices: DeviceFlows, storage: HistoryStorage = pageStorage()): HistoryFlows {
  const { state } = root;
  // The profile of a save that storage has not accepted yet: a retry for
  // the same device and heard order stores it again under the same id.
  let draft: PlayerDraft | null = null;

  const identifiedKey = computed(() => (state.identifiedDevice === null ? null : deviceKey(state.identifiedDevice)));
  const currentDevice = computed(
    () => state.deviceHistory.devices.find((device) => device.key === identifiedKey.value) ?? null,
  );
  const unrememberable = computed(() => {
    const drive = state.identifiedDevice;
    const missing = whyUnremembered(drive);
    return state.demo || drive === null || missing === null ? null : { name: driveName(drive), missing };
  });
  const heardOrder = computed(() => parseHeardOrder(state.heardInput));
  const heardRule = computed(() => {
    const order = heardOrder.value;
    return order.valid && order.rule !== null ? PlayRule[order.rule] : null;
  });

  const commitHistory = (next: DeviceHistory): boolean => {
    if (state.demo) return false;
    state.deviceHistory = next;
    try {
      saveHistory(storage, next);
    } catch (error) {
      root.historyMessage.set(() => t("无法保存设备历史，仅在本次会话保留：{detail}", { detail: describeError(error) }));
      return false;
    }
    root.historyMessage.set("");
    return true;
  };

  const reloadHistory = () => {
    try {
      state.deviceHistory = loadHistory(storage);
    } catch (error) {
      root.historyMessage.capture("history")(() => t("无法读取设备历史：{detail}。可以继续整理音乐。", { detail: describeError(error) }));
      return;
    }
    root.historyMessage.set("");
  };

  const memory: DeviceMemory = {
    load: reloadHistory,
    hasSavedPlayers: (key) => state.deviceHistory.devices.some((device) => device.key === key && device.players.length > 0),
    remember(drive) {
      commitHistory(rememberDevice(state.deviceHistory, drive));
    },
    forget() {
      state.activeProfile = null;
    },
  };

  const flows: HistoryFlows = {
    memory,
    identifiedKey,
    currentDevice,
    unrememberable,
    heardOrder,
    heardRule,
    commitHistory,
    reloadHistory,

    async savePlayer() {
      const message = root.deviceMessage.capture();
      if (state.demo || !root.desktop) {
        message(() => t("演示与浏览器预览不会保存真实设备或播放器记录。"));
        return;
      }
      const key = identifiedKey.value;
      if (heardRule.value === null || key === null || root.busy.value) return;
      const heard = state.heardInput;
      const path = state.identifiedPath;
      const next = draftPlayer(draft, key, { heard, name: state.playerName, defaultName: t("我的播放器") });
      draft = next;
      state.playerBusy = true;
      try {
        await devices.recheckDevice(key, path);
        const stored = commitHistory(addPlayer(state.deviceHistory, key, next.profile));
        if (stored) draft = null;
        // The person may have typed another order while the re-check ran:
        // "Saved" belongs to the order that was saved, not to the new one.
        if (state.heardInput === heard) state.playerSaved = stored;
        if (stored) {
          const device = state.identifiedDevice?.name ?? "";
          const name = next.profile.name;
          message(() => t("已为 {device} 保存“{name}”。此规则属于这个 USB 与播放器的组合。", { device, name }));
        }
      } catch (error) {
        message(() => describeError(error));
      } finally {
        state.playerBusy = false;
      }
    },

    async useRule(device, player) {
      if (state.demo || root.busy.value || device.key !== identifiedKey.value) return;
      const message = root.deviceMessage.capture();
      const path = state.identifiedPath;
      state.playerBusy = true;
      try {
        await devices.recheckDevice(device.key, path);
        state.activeProfile = player;
        state.orderNotice = "";
        if (player.rule === "creation") {
          state.orderKey = "manual";
        } else {
          state.orderKey = player.rule;
          state.tracks = sortTracks(state.tracks, player.rule);
          if (player.rule === "filename") state.numbering = true;
        }
        commitHistory(selectPlayer(state.deviceHistory, device.key, player.id));
        const { name, rule } = player;
        message(() => t("已使用“{name}”的规则：{rule}。换播放器后请重新测试。", { name, rule: ruleLabel(rule) }));
      } catch (error) {
        message(() => describeError(error));
      } finally {
        state.playerBusy = false;
      }
    },

    clearActiveProfile() {
      if (!root.busy.value) state.activeProfile = null;
    },

    deleteDeviceRecord(key) {
      if (state.demo || root.busy.value) return;
      const message = root.deviceMessage.capture();
      const history = state.deviceHistory;
      const stored = commitHistory({ ...history, devices: history.devices.filter((device) => device.key !== key) });
      if (key === identifiedKey.value) state.activeProfile = null;
      if (key === state.linkDeviceKey) state.linkDeviceKey = "";
      message(
        stored
          ? () => t("已删除本机中的这条历史记录，USB 上的文件没有改动。")
          : () => t("仅在本次会话移除了这条记录，本机历史未能更新；USB 上的文件没有改动。"),
      );
    },

    linkLegacyPlayer(player) {
      const key = state.linkDeviceKey;
      if (state.demo || key === "" || root.busy.value) return;
      const message = root.deviceMessage.capture();
      if (!state.deviceHistory.devices.some((device) => device.key === key)) {
        state.linkDeviceKey = "";
        message(() => t("该设备记录已不存在，请重新选择要绑定的设备。"));
        return;
      }
      let linked: DeviceHistory;
      try {
        linked = addPlayer(state.deviceHistory, key, { ...player, id: crypto.randomUUID() });
      } catch (error) {
        message(() => describeError(error));
        return;
      }
      commitHistory({ ...linked, unboundPlayers: linked.unboundPlayers.filter((unbound) => unbound.id !== player.id) });
    },
  };

  root.memory = memory;

  // Step 2 describes what was heard from the clips written to one place.
  watch(
    [() => state.targetPath, () => state.testFolderName, () => state.placement],
    () => {
      state.heardInput = "";
      state.showResult = false;
      state.playerSaved = false;
    },
    { flush: "sync" },
  );
  watch(
    () => state.heardInput,
    () => {
      state.showResult = false;
      state.playerSaved = false;
    },
    { flush: "sync" },
  );
  return flows;
}
