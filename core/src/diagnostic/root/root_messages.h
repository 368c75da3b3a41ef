#pragma once
// The texts of the test tracks at a folder root, as the page receives them.
// Each is a frame of the page's native-message catalog
// (page/src/i18n/native/), "{}" marking a filled-in part; a changed or added
// text needs its catalog key too (the native message table and its page test
// check both sides).

#include <string_view>

namespace vm::diagnostic {

inline constexpr std::string_view kManifestFlushFailed = "无法完整保存诊断状态清单：{}";
inline constexpr std::string_view kCannotList = "无法检查目标已有文件：{}";
inline constexpr std::string_view kCannotListAll = "无法完整检查目标已有文件：{}";
inline constexpr std::string_view kNameTakenAnyCase =
    "目标中已有同名诊断文件或目录（忽略大小写），不会覆盖：{}。请先手动确认并移走旧测试文件。";
inline constexpr std::string_view kNameTaken = "目标中已有 {}，不会覆盖；请先手动确认并移走旧测试文件。";
inline constexpr std::string_view kCannotQuery = "无法确认 {} 是否已存在：{}";
inline constexpr std::string_view kCannotReadSpace = "无法确认目标可用空间：{}";
inline constexpr std::string_view kNotEnoughSpace =
    "诊断写入空间不足：需要至少 {} 字节（含保留空间），当前 {} 字节。";
inline constexpr std::string_view kClipWriteFailed = "无法写入诊断样本 {}：{}";
inline constexpr std::string_view kClipFlushFailed = "无法将诊断样本 {} 完整写入磁盘：{}";
inline constexpr std::string_view kClipCheckFailed = "无法校验 {}：{}";
inline constexpr std::string_view kClipMismatch = "诊断样本 {} 的 SHA-256 校验失败。";
// The first part is the cause, already followed by its joint (clause_joined).
inline constexpr std::string_view kPartialFilesKept = "{}部分诊断文件已保留在 {}，已有文件未被覆盖或删除。{}";
inline constexpr std::string_view kManifestAlsoLost = "状态清单也未能保存：{}";
// The test manifest could not be created, and nothing of the run stays. The
// first part is the cause with its joint, as in kPartialFilesKept.
inline constexpr std::string_view kNothingKept = "{}未在 {} 保留任何诊断文件，已有文件未被覆盖或删除。";

}  // namespace vm::diagnostic
