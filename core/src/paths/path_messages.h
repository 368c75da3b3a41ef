#pragma once
// The texts of the path and file-name rules, as the page receives them. Each
// is a frame of the page's native-message catalog (page/src/i18n/native/),
// "{}" marking a filled-in part; a changed or added text needs its catalog key
// too (the native message table and its page test check both sides).

#include <string_view>

namespace vm::paths {

inline constexpr std::string_view kNotAbsolute = "请选择绝对路径。";
inline constexpr std::string_view kDotComponent = "路径不能包含 . 或 ..。";
inline constexpr std::string_view kNotUnicode = "路径包含无法表示的字符，请选择其他目录。";
// The Windows grammar only: a verbatim drive without its root (\\?\E:).
inline constexpr std::string_view kDriveWithoutRoot = "请选择完整的磁盘路径，例如 E:\\，而不是仅盘符。";
inline constexpr std::string_view kCannotAccess = "无法访问 {}：{}";
inline constexpr std::string_view kLinkRefused = "为保护文件，不使用符号链接：{}";
inline constexpr std::string_view kCannotConfirm = "无法确认路径 {}：{}";
inline constexpr std::string_view kNotFolder = "请选择文件夹：{}";
inline constexpr std::string_view kCannotPin = "无法保护目录路径 {}：{}";
inline constexpr std::string_view kPinnedLink = "目录路径包含符号链接：{}";
inline constexpr std::string_view kCannotRead = "无法读取 {}：{}";
inline constexpr std::string_view kNotRegular = "不是普通文件：{}";
inline constexpr std::string_view kNoParent = "缺少目标文件夹。";
inline constexpr std::string_view kCannotCreate = "无法新建文件 {}（不会覆盖已有文件）：{}";
// A failed write on a drive that has run out of room, the system's text
// following (write_failure.h).
inline constexpr std::string_view kDriveFull = "磁盘已满：{}";
inline constexpr std::string_view kBadFolderName =
    "新文件夹名称无效：请使用 1–100 个字符，不含路径分隔符、Windows 保留名称或结尾空格/句点。";

}  // namespace vm::paths
