/*
 * Draws the status glyph from plain geometry and converts images to and from PNG. The in... and
 * near... predicates answer whether a point lies in a shape; covered combines them, and
 * drawPicture samples it into a 96 by 96 coverage map that picture builds once. Glyph then scales
 * that map to the wanted size, dims it by the icon's opacity and lays the slash or dot over it.
 * EncodePNG and DecodePNG work on any Image through libpng's simplified API and share no state
 * with the drawing.
 */
#include "gui/icon/icon.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

namespace skiffgate::gui::icon {
namespace {

// The picture, in its own 96-unit square (y grows downwards).
//
// A globe: an outline ring, the equator, two parallels, the central meridian and one meridian
// ellipse. A padlock at the upper right: a rounded body with a keyhole and a shackle above it.
// The globe keeps a clear margin around the padlock so the two read apart at 18 points.
constexpr double kGlobeX = 42, kGlobeY = 54, kGlobeR = 36, kRing = 5, kStroke = 2.25;
constexpr double kBodyL = 58, kBodyR = 90, kBodyT = 34, kBodyB = 60, kBodyCorner = 4;
constexpr double kShackleX = 74, kShackleY = 30, kShackleOuter = 11, kShackleInner = 6.5;
constexpr double kKeyX = 74, kKeyY = 44, kKeyR = 3.5, kSlotHalf = 1.5, kSlotBottom = 53;
constexpr double kGap = 3.5;

// Clamps the point to the rectangle spanned by the corner centres and measures the distance to the
// result. For the padlock's body, (62, 34) clamps to (62, 38) at distance 4 and is inside, while
// the sharp corner (58, 34) clamps to the same point at distance 5.66 and is outside. The sides
// must be at least twice the corner long, or std::clamp gets crossed bounds.
bool inRoundedRect(double x, double y, double l, double t, double r, double b, double corner) {
  if (x < l || x > r || y < t || y > b) return false;
  double cx = std::clamp(x, l + corner, r - corner);
  double cy = std::clamp(y, t + corner, b - corner);
  return std::hypot(x - cx, y - cy) <= corner;
}

// The shackle: an upper half ring with straight legs down to the body, widened by grow.
bool inShackle(double x, double y, double grow) {
  // Growing widens the band on both sides: with kGap it runs from 3 to 14.5 instead of 6.5 to 11.
  double inner = kShackleInner - grow, outer = kShackleOuter + grow;
  if (y <= kShackleY) {
    double r = std::hypot(x - kShackleX, y - kShackleY);
    return r >= inner && r <= outer;
  }
  // The legs stop at the body's top edge, moved down by grow.
  if (y > kBodyT + grow) return false;
  double dx = std::abs(x - kShackleX);
  return dx >= inner && dx <= outer;
}

bool inPadlock(double x, double y) {
  if (inShackle(x, y, 0)) return true;
  if (!inRoundedRect(x, y, kBodyL, kBodyT, kBodyR, kBodyB, kBodyCorner)) return false;
  bool keyhole = std::hypot(x - kKeyX, y - kKeyY) <= kKeyR ||
                 (std::abs(x - kKeyX) <= kSlotHalf && y >= kKeyY && y <= kSlotBottom);
  return !keyhole;
}

// The padlock's outline widened by kGap. The corner radius grows along with the sides, 4 to 7.5,
// which keeps the margin equally wide around the corners. The keyhole is ignored here, so points
// in it count as near.
bool nearPadlock(double x, double y) {
  return inShackle(x, y, kGap) ||
         inRoundedRect(x, y, kBodyL - kGap, kBodyT - kGap, kBodyR + kGap, kBodyB + kGap,
                       kBodyCorner + kGap);
}

bool inGlobe(double x, double y) {
  double dx = x - kGlobeX, dy = y - kGlobeY;
  double r = std::hypot(dx, dy);
  if (r > kGlobeR) return false;
  // The outline ring covers distances 31 to 36 from the centre.
  if (r >= kGlobeR - kRing) return true;
  if (std::abs(dy) <= kStroke || std::abs(dx) <= kStroke) return true;  // equator, meridian
  for (double lat : {-17.0, 17.0}) {
    if (std::abs(dy - lat) <= kStroke * 0.9) return true;
  }
  // The meridian ellipse, stroked about as wide as the straight lines.
  constexpr double rx = 16, ry = kGlobeR - kRing / 2;
  // e is 1 on the ellipse, below 1 inside and above 1 outside. Multiplying the difference by rx
  // turns it into units along the horizontal axis: 18 units right of the centre e is 1.125, which
  // gives 2 and is within the limit of 2.025.
  double e = std::hypot(dx / rx, dy / ry);
  return std::abs(e - 1) * rx <= kStroke * 0.9;
}

bool covered(double x, double y) {
  if (inPadlock(x, y)) return true;
  // The globe's ring passes behind the keyhole at (74, 44), about 33.5 from the globe's centre.
  // The nearPadlock test keeps it from showing through there.
  return !nearPadlock(x, y) && inGlobe(x, y);
}

std::array<uint8_t, kPictureSize * kPictureSize> drawPicture() {
  std::array<uint8_t, kPictureSize * kPictureSize> out{};
  for (int y = 0; y < kPictureSize; ++y) {
    for (int x = 0; x < kPictureSize; ++x) {
      int hits = 0;
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          if (covered(x + (i + 0.5) / 4, y + (j + 0.5) / 4)) ++hits;
        }
      }
      // Sixteen samples per pixel make 17 possible levels; 8 hits give 127.5, which rounds to 128.
      out[y * kPictureSize + x] = static_cast<uint8_t>(std::lround(255.0 * hits / 16));
    }
  }
  return out;
}

const std::array<uint8_t, kPictureSize * kPictureSize>& picture() {
  static std::once_flag once;
  static std::array<uint8_t, kPictureSize * kPictureSize> pic;
  // Threads that arrive during the first drawing wait for it, and afterwards the array is never
  // written again, so the reference can be read without a lock.
  std::call_once(once, [] { pic = drawPicture(); });
  return pic;
}

double opacity(Icon icon) {
  switch (icon) {
    case Icon::kNoDaemon: return 0.25;
    case Icon::kIdle:
    case Icon::kConnecting: return 0.45;
    case Icon::kConnected:
    case Icon::kFailed: return 1.0;
  }
  // Reached just for values outside the enum, which Glyph refuses before it asks for the opacity.
  return 0;
}

}  // namespace

std::span<const uint8_t> Picture() { return picture(); }

base::Result<Image> Glyph(Icon icon, int size) {
  int value = static_cast<int>(icon);
  // The upper bound is kFailed's value; a new icon state needs it raised, along with a case in
  // opacity.
  if (value < 0 || value > 4) return base::Errorf("icon: unknown icon {}", value);
  if (size < 1 || size > kMaxSize) {
    return base::Errorf("icon: size {} is outside 1 to {}", size, kMaxSize);
  }
  const auto& pic = picture();
  const double s = size;
  // The picture takes 32/36 of the side and is centred: at size 36 it is 32 wide with a margin of
  // 2, at size 72 it is 64 wide with a margin of 4.
  const double c = 32.0 * s / 36.0;
  const double m = (s - c) / 2;
  const double glyph = opacity(icon);
  const bool slash = icon == Icon::kNoDaemon || icon == Icon::kFailed;
  const bool dot = icon == Icon::kConnecting;

  // Marks are tested before the picture and return full opacity, so the slash stays solid over the
  // faint kNoDaemon glyph. The 0.0 band around a mark cuts the picture away to set it apart.
  auto coverage = [&](double px, double py) {
    if (slash) {
      // Distance from the diagonal px + py = s, lower left to upper right. At size 36 the slash
      // reaches 1.62 to either side and the gap ends at 3.96.
      double d = std::abs(px + py - s) / std::sqrt(2.0);
      if (d < 0.045 * s) return 1.0;
      if (d < 0.11 * s) return 0.0;
    } else if (dot) {
      double r = std::hypot(px - 0.8 * s, py - 0.8 * s);
      if (r < 0.15 * s) return 1.0;
      if (r < 0.22 * s) return 0.0;
    }
    double u = (px - m) / c, v = (py - m) / c;
    if (u < 0 || u >= 1 || v < 0 || v >= 1) return 0.0;
    // Picks the picture pixel under the sample without blending; the 16 samples per output pixel
    // do the smoothing. The min guards the index against rounding up to 96.
    int ix = std::min(static_cast<int>(u * kPictureSize), kPictureSize - 1);
    int iy = std::min(static_cast<int>(v * kPictureSize), kPictureSize - 1);
    return glyph * pic[iy * kPictureSize + ix] / 255.0;
  };

  Image img;
  img.Width = img.Height = size;
  // All zero is transparent black; the loop below writes just the alpha bytes.
  img.Pix.assign(static_cast<size_t>(size) * size * 4, 0);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double sum = 0;
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) sum += coverage(x + (i + 0.5) / 4, y + (j + 0.5) / 4);
      }
      double alpha = std::min(sum / 16, 1.0);
      img.Pix[(static_cast<size_t>(y) * size + x) * 4 + 3] =
          static_cast<uint8_t>(std::lround(255 * alpha));
    }
  }
  return img;
}

base::Result<std::vector<uint8_t>> EncodePNG(const Image& img) {
  // libpng gets a bare pointer and works out the length from width and height, so a short buffer
  // has to be refused here.
  if (img.Width <= 0 || img.Height <= 0 ||
      img.Pix.size() != static_cast<size_t>(img.Width) * img.Height * 4) {
    return base::Errorf("png: image of {} by {} with {} bytes", img.Width, img.Height,
                        img.Pix.size());
  }
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(img.Width);
  pi.height = static_cast<png_uint_32>(img.Height);
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Run without an output buffer to learn the encoded size; the second call does the writing.
  if (!png_image_write_get_memory_size(pi, size, 0, img.Pix.data(), 0, nullptr)) {
    return base::Error::New(std::string("png: ") + pi.message);
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.Pix.data(), 0, nullptr)) {
    return base::Error::New(std::string("png: ") + pi.message);
  }
  out.resize(size);
  return out;
}

base::Result<Image> DecodePNG(std::span<const uint8_t> data) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&pi, data.data(), data.size())) {
    return base::Error::New(std::string("png: ") + pi.message);
  }
  // Set after the header is read, since that call stores the file's own format here, and before
  // PNG_IMAGE_SIZE, which depends on it.
  pi.format = PNG_FORMAT_RGBA;
  constexpr png_uint_32 kLimit = 1 << 14;
  // Checked before the pixel buffer is allocated: 16384 by 16384 at four bytes each already comes
  // to 1 GiB.
  if (pi.width > kLimit || pi.height > kLimit) {
    png_image_free(&pi);
    return base::Errorf("png: image of {} by {} is too large", pi.width, pi.height);
  }
  Image img;
  img.Width = static_cast<int>(pi.width);
  img.Height = static_cast<int>(pi.height);
  img.Pix.resize(PNG_IMAGE_SIZE(pi));
  if (!png_image_finish_read(&pi, nullptr, img.Pix.data(), 0, nullptr)) {
    // Copied out before the image's state is released.
    std::string why = pi.message;
    png_image_free(&pi);
    return base::Error::New("png: " + why);
  }
  return img;
}

}  // namespace skiffgate::gui::icon
