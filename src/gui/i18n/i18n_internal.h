#pragma once
// The catalog files built into the program. The build writes their bytes into a generated
// source (embed.cmake) that defines this table.

#include <cstddef>
#include <span>
#include <string_view>

#include "gui/i18n/i18n.h"

namespace skiffgate::gui::i18n::internal {

struct EmbeddedFile {
  const char* name;  // "catalog/zh-Hans.json"
  const unsigned char* data;
  size_t size;
};

std::span<const EmbeddedFile> EmbeddedFiles();

// Decodes a catalog file: one JSON object whose values are texts. Errors read
// "catalog <language>: <why>".
base::Result<std::shared_ptr<const Translations>> DecodeCatalog(std::string_view language,
                                                                std::string_view data);

}  // namespace skiffgate::gui::i18n::internal
