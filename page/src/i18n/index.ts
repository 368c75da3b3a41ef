// The page's languages and texts: the current language, the interface
// catalogs and their lookup, the translation of native messages and the
// maps of maintenance and updater codes to interface keys.

export * from "./locale";
export { formatCount, formatSize } from "./numbers";
export { fillPlaceholders, placeholderNames, type Arguments } from "./placeholders";
export { translate, uiCatalogs, type UiCatalog, type UiKey } from "./ui";
export {
  isAmbiguousMatch,
  maintenanceErrorKey,
  matchPattern,
  maxNestingDepth,
  maxTranslatedLength,
  messagePatterns,
  nativeCatalogs,
  translateBackendMessage,
  type MaintenanceError,
  type MessagePattern,
  type NativeCatalog,
  type NativeKey,
} from "./native";
export { knownUpdateErrors, normalizeUpdateError, updateErrorKey, type UpdateError } from "./updateErrors";
