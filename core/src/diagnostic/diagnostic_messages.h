#pragma once
// The texts of the test tracks in a new folder, as the page receives them.
// Each is a frame of the page's native-message catalog
// (page/src/i18n/native/), "{}" marking a filled-in part; a changed or added
// text needs its catalog key too (the native message table and its page test
// check both sides).

#include <string_view>

namespace vm::diagnostic {

inline constexpr std::string_view kCannotMakeTemporary = "无法创建诊断临时目录：{}";
inline constexpr std::string_view kCannotReadTemporary = "无法读取诊断临时目录：{}";
inline constexpr std::string_view kCannotCreateClip = "无法创建诊断样本 {}：{}";
inline constexpr std::string_view kCannotWriteClip = "无法写入诊断样本 {}：{}";

}  // namespace vm::diagnostic
