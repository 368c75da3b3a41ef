// The Simplified Chinese native-message catalog: every key is its own text,
// but for the texts whose byte counts the page shows as sizes.

import { en, type NativeCatalog, type NativeKey } from "./en";

export const zhCN: NativeCatalog = {
  ...(Object.fromEntries(Object.keys(en).map((key) => [key, key])) as Record<NativeKey, string>),
  "目标可用空间不足：需要至少 {needed} 字节（含保留空间），当前 {available} 字节。":
    "目标可用空间不足：需要至少 {needed}（含保留空间），当前可用 {available}。",
  "诊断写入空间不足：需要至少 {needed} 字节（含保留空间），当前 {available} 字节。":
    "诊断写入空间不足：需要至少 {needed}（含保留空间），当前可用 {available}。",
};
