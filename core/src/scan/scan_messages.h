#pragma once
// The texts of the source-folder scan (failures and warnings), as the page
// receives them. Each is a frame of the page's native-message catalog
// (page/src/i18n/native/), "{}" marking a filled-in part; a changed or added
// text needs its catalog key too (the native message table and its page test
// check both sides).

#include <string_view>

namespace vm::scan {

inline constexpr std::string_view kTooDeep = "子文件夹层级超过 64，已跳过：{}";
inline constexpr std::string_view kRootUnscannable = "无法扫描所选文件夹：{}";
inline constexpr std::string_view kFolderUnscannable = "无法扫描 {}：{}";
inline constexpr std::string_view kEntryUnreadable = "无法读取某个目录项：{}";
inline constexpr std::string_view kNotUnicode = "已跳过无法用 Unicode 准确表示的文件路径。";
inline constexpr std::string_view kAttributesUnreadable = "无法读取 {}：{}";
inline constexpr std::string_view kLinkSkipped = "未跟随符号链接：{}";
// A FIFO, socket or device: none is a file to read, and opening one could
// block the walk or act on the device.
inline constexpr std::string_view kSpecialSkipped = "已跳过特殊文件（命名管道、套接字或设备）：{}";
inline constexpr std::string_view kBackslashSkipped = "已跳过名称包含反斜杠（\\）的项目：{}";
inline constexpr std::string_view kTagsUnreadable = "无法读取音频标签/时长（文件仍在列表中）：{}；{}";
// The tag reader's reason (the second part of kTagsUnreadable) when no
// reader knows the file's content.
inline constexpr std::string_view kUnknownAudioFormat = "无法识别音频格式，或文件已损坏。";
inline constexpr std::string_view kTooManyTracks = "文件超过 100,000 首，请选择更小的来源文件夹。";

}  // namespace vm::scan
