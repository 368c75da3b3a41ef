// The page's memory of USB volumes and of the player rules saved for them.
// Nothing of it reaches native code or the drive.
//
// Typical use by the page root, which holds the current document:
//   history = loadHistory(storage)              at mount and on "reload"
//   history = rememberDevice(history, drive)    after each identification
//   history = addPlayer(history, key, draft.profile)  (draft: draftPlayer)
//   history = selectPlayer(history, key, playerId)
//   saveHistory(storage, history)               after each change
// Removing a device or an unbound player is done on a copy of the lists
// (filter), then saved the same way. Every failure is an Error whose message
// is a native-catalog text (historyMessages) or a storage or parser message,
// shown through translateBackendMessage; a failed load or save keeps the
// document in memory as it was.

export {
  addPlayer,
  deviceKey,
  emptyHistory,
  errorText,
  historyMessages,
  isValidPlayerProfile,
  legacyPlayerId,
  nowText,
  rememberDevice,
  selectPlayer,
  validateHistory,
  type DeviceHistory,
  type PlayerProfile,
  type SavedDevice,
} from "./document";
export {
  historyStorageKey,
  historyStorageState,
  legacyPlayerKey,
  loadHistory,
  saveHistory,
  type HistoryStorage,
  type HistoryStorageState,
} from "./storage";
export { draftPlayer, type PlayerDraft, type PlayerInput } from "./players";
