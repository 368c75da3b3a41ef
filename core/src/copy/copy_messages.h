#pragma once
// The texts of the copy engine and its manifest, as the page receives them.
// Each is a frame of the page's native-message catalog
// (page/src/i18n/native/), "{}" marking a filled-in part; a changed or added
// text needs its catalog key too (the native message table and its page test
// check both sides).

#include <string_view>

namespace vm::copy {

// The request, the plan and its checks.
inline constexpr std::string_view kNoTracks = "请至少选择一首音频。";
inline constexpr std::string_view kTooManyTracks = "每次最多准备 100,000 首音频。";
inline constexpr std::string_view kContainment =
    "新输出文件夹与来源文件夹不能互相包含；请选择来源以外的目标位置。";
inline constexpr std::string_view kOutputExists = "目标已存在，不会覆盖：{}。请换一个新文件夹名称。";
inline constexpr std::string_view kCannotCheckPath = "无法检查目标路径：{}";
inline constexpr std::string_view kOutsideSource = "音频路径不属于明确选择的来源文件夹。";
inline constexpr std::string_view kNotSupportedAudio = "不是来源文件夹内的受支持音频：{}";
inline constexpr std::string_view kNameNotUnicode = "音频文件名必须是有效 Unicode。";
inline constexpr std::string_view kMacMetadata = "不能复制 macOS 资源元数据文件。";
inline constexpr std::string_view kDuplicateTrack = "同一首音频被重复选择：{}";
inline constexpr std::string_view kDuplicateOutput =
    "展平后的文件名重复：{}。请启用数字前缀或调整来源文件名。";
inline constexpr std::string_view kFat32TooLarge = "{} 达到或超过 4 GiB，不能写入 FAT32。请选择 exFAT 目标。";
inline constexpr std::string_view kSizeOverflow = "文件大小合计溢出。";
inline constexpr std::string_view kFreeSpaceUnknown = "无法确认目标可用空间：{}";
inline constexpr std::string_view kSpaceOverflow = "容量计算溢出。";
inline constexpr std::string_view kNotEnoughSpace =
    "目标可用空间不足：需要至少 {} 字节（含保留空间），当前 {} 字节。";
inline constexpr std::string_view kAdjustedWarning =
    "{} 个输出文件名已添加序号或按目标磁盘的文件系统规则调整；来源文件名保持不变。";
inline constexpr std::string_view kCannotCreateFolder = "无法创建新目标文件夹（不会复用已有目录）：{}";
inline constexpr std::string_view kCannotListTarget = "无法检查目标已有文件：{}";
inline constexpr std::string_view kCannotListTargetFully = "无法完整检查目标已有文件：{}";
inline constexpr std::string_view kNameTaken = "目标中已有同名文件或目录（忽略大小写），不会覆盖：{}";

// Where a failure leaves the output folder.
inline constexpr std::string_view kUnfinishedFolder = "{}；未完成目录：{}";
// The first part of these two is the cause, already followed by its joint
// (clause_joined: "；", or nothing after a full stop).
inline constexpr std::string_view kCopyStopped = "{}未完成目录已保留（不会自动删除文件）：{}{}";
inline constexpr std::string_view kManifestAlsoFailed = "；状态清单也未能保存：{}";
inline constexpr std::string_view kCancelledAfterCopy = "{}未完成目录已保留：{}";
inline constexpr std::string_view kNotComplete = "{}；输出不能视为完成：{}";

// The copy and read-back of each file.
inline constexpr std::string_view kNoSourceFolder = "来源缺少文件夹。";
inline constexpr std::string_view kSourceMoved = "来源路径在操作期间发生变化。";
inline constexpr std::string_view kChangedBeforeCopy = "来源文件在准备期间发生变化：{}";
inline constexpr std::string_view kReadFailed = "读取 {} 失败：{}";
inline constexpr std::string_view kSourceGrew = "来源文件在复制期间变大：{}";
inline constexpr std::string_view kWriteFailed = "写入 {} 失败：{}";
inline constexpr std::string_view kChangedDuringCopy = "来源文件在复制期间发生变化：{}";
inline constexpr std::string_view kFlushFailed = "无法将 {} 完整写入磁盘：{}";
inline constexpr std::string_view kCheckFailed = "校验 {} 失败：{}";
inline constexpr std::string_view kDigestMismatch = "SHA-256 校验失败：{}。来源文件未修改。";
// The manifest.
inline constexpr std::string_view kManifestWriteFailed = "无法将清单写入磁盘：{}";

}  // namespace vm::copy
