#pragma once
// Small text helpers of the view, open to its tests.

#include <string>
#include <string_view>

#include "ipc/records.h"

namespace skiffgate::gui::view::internal {

// The first code point in upper case (where it has one), the rest unchanged.
std::string capitalize(std::string_view text);
// The text up to the first line feed; past 200 code points, its first 199 and "…".
std::string firstLine(std::string_view text);
// A tunnel's state in a few words ("connected (HTTP/3)").
std::string stateLine(const ipc::Status& status);
// "HTTP/1.1", "HTTP/2", "HTTP/3" for "h1", "h2", "h3"; anything else unchanged.
std::string transportName(std::string_view transport);

}  // namespace skiffgate::gui::view::internal
