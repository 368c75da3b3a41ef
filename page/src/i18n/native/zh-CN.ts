// The Simplified Chinese native-message catalog: every key is its own text,
// but for the texts whose byte counts the page shows as sizes, and those
// that name where a stopped copy left what it wrote: that may be the chosen
// folder or the drive itself, not a folder of its own left incomplete.

import { en, type NativeCatalog, type NativeKey } from "./en";

export const zhCN: NativeCatalog = {
  ...(Object.fromEntries(Object.keys(en).map((key) => [key, key])) as Record<NativeKey, string>),
  "目标可用空间不足：需要至少 {needed} 字节（含保留空间），当前 {available} 字节。":
    "目标可用空间不足：需要至少 {needed}（含保留空间），当前可用 {available}。",
  "诊断写入空间不足：需要至少 {needed} 字节（含保留空间），当前 {available} 字节。":
    "诊断写入空间不足：需要至少 {needed}（含保留空间），当前可用 {available}。",
  "{detail}；未完成目录：{path}": "{detail}；已写入的内容位于：{path}",
  "{detail}未完成目录已保留（不会自动删除文件）：{path}": "{detail}已写入的内容已保留（不会自动删除文件）：{path}",
  "{detail}；未完成目录已保留（不会自动删除文件）：{path}": "{detail}；已写入的内容已保留（不会自动删除文件）：{path}",
  "{detail}未完成目录已保留：{path}": "{detail}已写入的内容已保留：{path}",
  "{detail}未完成目录已保留（不会自动删除文件）：{path}；状态清单也未能保存：{extra}":
    "{detail}已写入的内容已保留（不会自动删除文件）：{path}；状态清单也未能保存：{extra}",
  "{detail}；未完成目录已保留（不会自动删除文件）：{path}；状态清单也未能保存：{extra}":
    "{detail}；已写入的内容已保留（不会自动删除文件）：{path}；状态清单也未能保存：{extra}",
};
