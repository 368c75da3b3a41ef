#pragma once
// The texts of the drive identification, as the page receives them. Each is
// a frame of the page's native-message catalog (page/src/i18n/native/), "{}"
// marking a filled-in part; a changed or added text needs its catalog key
// too (the native message table and its page test check both sides).

#include <string_view>

namespace vm::drives {

inline constexpr std::string_view kEmptyVolumePath = "卷路径为空或包含空字符。";
inline constexpr std::string_view kVolumeUnknown = "无法识别所选位置所属磁盘：{}";
inline constexpr std::string_view kInvalidRoot = "系统未返回有效的磁盘根路径。";
inline constexpr std::string_view kCapacityUnreadable = "无法读取所选磁盘容量，设备可能已移除：{}";
inline constexpr std::string_view kVolumeChanged = "磁盘在识别期间发生变化，请重新选择设备。";
// A write refused before it created anything: the volume under its target
// is not the drive the person chose (the quoted path), or cannot be shown
// to be (the reason).
inline constexpr std::string_view kNotChosenVolume = "目标位置已不在所选设备上，未写入任何内容：{}";
inline constexpr std::string_view kChosenVolumeUnconfirmed = "无法确认目标位置仍在所选设备上，未写入任何内容：{}";

}  // namespace vm::drives
