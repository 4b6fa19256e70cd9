#pragma once
// The status item's glyph: a globe with a small padlock at its upper right, drawn in black with
// varying transparency so that the desktop can use it as a template image, plus a mark per icon
// state (a slash when there is no daemon or the tunnel failed, a dot while connecting).
//
// The picture itself is a 96 by 96 coverage map drawn once, on first use, and kept for the life
// of the process. All functions are safe to call from any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace skiffgate::gui::icon {

// The status item's look. Values are those of the view's Icon.
enum class Icon : int {
  kNoDaemon = 0,      // no daemon to talk to: glyph faint, slash
  kIdle = 1,          // no tunnel up: glyph dimmed
  kConnecting = 2,    // connecting or reconnecting: glyph dimmed, dot
  kConnected = 3,     // connected: glyph solid
  kFailed = 4,        // refused or stopped on an error: glyph solid, slash
};

// An 8-bit RGBA image, rows top to bottom, four bytes per pixel, not premultiplied.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pix;

  uint8_t Alpha(int x, int y) const { return Pix[(static_cast<size_t>(y) * Width + x) * 4 + 3]; }
  bool operator==(const Image&) const = default;
};

// The largest size Glyph draws.
inline constexpr int kMaxSize = 1024;

// The glyph for an icon state as a size by size image, black with transparency. Each pixel is
// sampled 4 by 4 times. Sizes outside 1 to kMaxSize and unknown icon values are errors.
base::Result<Image> Glyph(Icon icon, int size);

// The picture's side in pixels and its coverage (0 to 255) at a pixel, rows top to bottom.
inline constexpr int kPictureSize = 96;
std::span<const uint8_t> Picture();

// PNG with an alpha channel (8 bits per channel), and back. DecodePNG accepts any PNG that
// libpng reads and converts it to 8-bit RGBA.
base::Result<std::vector<uint8_t>> EncodePNG(const Image& img);
base::Result<Image> DecodePNG(std::span<const uint8_t> data);

}  // namespace skiffgate::gui::icon
