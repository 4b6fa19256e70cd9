#pragma once
// The catalog files built into the program. The build writes their bytes into a generated
// source (embed.cmake) that defines this table.

#include <cstddef>
#include <span>
#include <string_view>

namespace skiffgate::gui::i18n::internal {

struct EmbeddedFile {
  const char* name;  // "catalog/zh-Hans.json"
  const unsigned char* data;
  size_t size;
};

std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace skiffgate::gui::i18n::internal
