/*
 * Checks Glyph's pixels against the geometry of its marks, the 96 by 96 picture at a few chosen
 * points, and the PNG functions by round trip and bad input. The glyph tests draw at size 36 and
 * use allSamples to pick pixels that lie wholly inside or outside a region, because there the
 * alpha value is exact; pixels cut by an edge get a blend and are mostly left alone. The distances
 * and limits repeat those in Glyph, so a change to a mark's shape has to be made in both places.
 */
#include "gui/icon/icon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace skiffgate::gui::icon {
namespace {

constexpr int kSize = 36;  // the size the app draws

// Whether all 16 sample points of pixel (x, y) satisfy pred.
bool allSamples(int x, int y, const std::function<bool(double, double)>& pred) {
  // The same 4 by 4 sample offsets as in Glyph, 0.125 to 0.875 within the pixel. With other
  // offsets a pixel could count as whole here and still be blended there.
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      if (!pred(x + (i + 0.5) / 4, y + (j + 0.5) / 4)) return false;
    }
  }
  return true;
}

// Distance to the slash's centre line, the diagonal from lower left to upper right.
double slashDistance(double px, double py) { return std::abs(px + py - kSize) / std::sqrt(2.0); }
double dotDistance(double px, double py) {
  return std::hypot(px - 0.8 * kSize, py - 0.8 * kSize);
}

Image draw(Icon icon) {
  auto img = Glyph(icon, kSize);
  // EXPECT, because gtest's ASSERT macros work just in functions that return void; after a failure
  // the caller gets an empty image.
  EXPECT_TRUE(img.ok()) << img.error().text();
  return img.ok() ? *img : Image{};
}

// At size 36 one glyph pixel spans three picture pixels, so (23, 19) reads columns 63 to 65 and
// rows 51 to 53, all body and left of the keyhole. The alphas are the rounded opacities: 0.25 *
// 255 is 63.75, so 64, and 0.45 * 255 is 114.75, so 115.
TEST(GlyphTest, SolidPartOfThePictureFollowsTheIconsOpacity) {
  // Pixel (23, 19) lies wholly inside the padlock's body, clear of every mark.
  const struct {
    Icon icon;
    int alpha;
  } cases[] = {
      {Icon::kNoDaemon, 64},   // 0.25
      {Icon::kIdle, 115},      // 0.45
      {Icon::kConnecting, 115},
      {Icon::kConnected, 255},
      {Icon::kFailed, 255},
  };
  for (const auto& c : cases) {
    Image img = draw(c.icon);
    ASSERT_EQ(img.Width, kSize);
    ASSERT_EQ(img.Height, kSize);
    ASSERT_EQ(img.Pix.size(), size_t{kSize * kSize * 4});
    EXPECT_EQ(img.Alpha(23, 19), c.alpha) << "icon " << static_cast<int>(c.icon);
  }
}

TEST(GlyphTest, BlackEverywhereAndTransparentOutsideThePictureAndMarks) {
  for (int v = 0; v <= 4; ++v) {
    Icon icon = static_cast<Icon>(v);
    Image img = draw(icon);
    bool slash = icon == Icon::kNoDaemon || icon == Icon::kFailed;
    bool dot = icon == Icon::kConnecting;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        size_t at = (static_cast<size_t>(y) * kSize + x) * 4;
        // The OR is zero just when red, green and blue all are.
        ASSERT_EQ(img.Pix[at] | img.Pix[at + 1] | img.Pix[at + 2], 0) << x << "," << y;
        // The picture fills the square from 2 to 34; outside it only a mark may draw.
        bool outside = x < 2 || y < 2 || x >= 34 || y >= 34;
        if (!outside) continue;
        // One sample inside the mark is enough to excuse a pixel, as a single hit out of 16
        // already gives an alpha of 16.
        bool mark = (slash && !allSamples(x, y, [](double px, double py) {
                       return slashDistance(px, py) >= 0.045 * kSize;
                     })) ||
                    (dot && !allSamples(x, y, [](double px, double py) {
                       return dotDistance(px, py) >= 0.15 * kSize;
                     }));
        if (!mark) {
          EXPECT_EQ(img.Alpha(x, y), 0) << "icon " << v << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(GlyphTest, SlashIsOpaqueWithAClearGap) {
  for (Icon icon : {Icon::kNoDaemon, Icon::kFailed}) {
    Image img = draw(icon);
    int opaque = 0, clear = 0;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        if (allSamples(x, y, [](double px, double py) {
              return slashDistance(px, py) < 0.045 * kSize;
            })) {
          EXPECT_EQ(img.Alpha(x, y), 255) << x << "," << y;
          ++opaque;
        }
        // The distance has no sign, so this covers the gap on both sides of the slash.
        if (allSamples(x, y, [](double px, double py) {
              double d = slashDistance(px, py);
              return d >= 0.045 * kSize && d < 0.11 * kSize;
            })) {
          EXPECT_EQ(img.Alpha(x, y), 0) << x << "," << y;
          ++clear;
        }
      }
    }
    // The slash runs corner to corner: at least one whole pixel per row, and a gap either side.
    EXPECT_GE(opaque, kSize);
    EXPECT_GE(clear, kSize);
    // The samples of this pixel have px + py between 35.25 and 36.75, at most 0.53 from the line
    // and well within 1.62.
    EXPECT_EQ(img.Alpha(17, 18), 255);  // on the diagonal, at the centre
    EXPECT_EQ(img.Alpha(0, 35), 255);   // lower left corner
    EXPECT_EQ(img.Alpha(35, 0), 255);   // upper right corner
  }
  // Without the slash the picture shows in the gap: the globe's equator crosses it.
  Image plain = draw(Icon::kConnected);
  // kConnected and kFailed share the opacity 1.0, so a difference can come just from the slash and
  // its gap.
  Image slashed = draw(Icon::kFailed);
  int differ = 0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) differ += plain.Alpha(x, y) != slashed.Alpha(x, y);
  }
  EXPECT_GT(differ, 0);
}

TEST(GlyphTest, DotIsOpaqueWithAClearRing) {
  Image img = draw(Icon::kConnecting);
  EXPECT_EQ(img.Alpha(28, 28), 255);  // the dot's centre is (28.8, 28.8)
  int dot = 0, ring = 0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      if (allSamples(x, y, [](double px, double py) {
            return dotDistance(px, py) < 0.15 * kSize;
          })) {
        EXPECT_EQ(img.Alpha(x, y), 255) << x << "," << y;
        ++dot;
      }
      // The ring runs from 5.4 to 7.92 around the centre, so at the right and bottom it reaches
      // 36.72, slightly past the image.
      if (allSamples(x, y, [](double px, double py) {
            double r = dotDistance(px, py);
            return r >= 0.15 * kSize && r < 0.22 * kSize;
          })) {
        EXPECT_EQ(img.Alpha(x, y), 0) << x << "," << y;
        ++ring;
      }
    }
  }
  // The disc's area is about 92 pixels; the lower bound allows for those its edge cuts.
  EXPECT_GE(dot, 60);  // about pi * 5.4^2 whole pixels
  EXPECT_GE(ring, 40);
  // These two pixels lie left of and above the dot, 5.9 to 6.7 from its centre, so inside the
  // clear ring.
  EXPECT_EQ(img.Alpha(22, 28), 0);
  EXPECT_EQ(img.Alpha(28, 22), 0);
  // Other icons have no dot there.
  EXPECT_EQ(draw(Icon::kIdle).Alpha(31, 31), 0);
}

TEST(GlyphTest, PictureIsAGlobeWithAPadlock) {
  auto pic = Picture();
  ASSERT_EQ(pic.size(), size_t{kPictureSize * kPictureSize});
  auto at = [&](int x, int y) { return pic[y * kPictureSize + x]; };
  EXPECT_EQ(at(64, 52), 255);  // padlock body
  // The globe's ring would cross this point, so zero also shows that the globe is kept out of the
  // keyhole.
  EXPECT_EQ(at(74, 44), 0);    // keyhole
  EXPECT_EQ(at(74, 21), 255);  // top of the shackle
  EXPECT_EQ(at(8, 54), 255);   // the globe's left edge
  EXPECT_EQ(at(32, 62), 0);    // between the globe's lines
  EXPECT_EQ(at(0, 0), 0);
  EXPECT_EQ(at(95, 95), 0);
}

TEST(GlyphTest, BadArguments) {
  EXPECT_EQ(Glyph(Icon::kIdle, 0).error().text(), "icon: size 0 is outside 1 to 1024");
  EXPECT_FALSE(Glyph(Icon::kIdle, kMaxSize + 1).ok());
  EXPECT_FALSE(Glyph(Icon::kIdle, -36).ok());
  // Icon has int as its underlying type, so a value without a name can be cast in and must be
  // caught by Glyph.
  EXPECT_EQ(Glyph(static_cast<Icon>(5), 36).error().text(), "icon: unknown icon 5");
  // The smallest size allowed: one pixel, four bytes.
  auto one = Glyph(Icon::kFailed, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Pix.size(), 4u);
}

TEST(PNGTest, RoundTrip) {
  for (int v = 0; v <= 4; ++v) {
    Image img = draw(static_cast<Icon>(v));
    auto png = EncodePNG(img);
    ASSERT_TRUE(png.ok()) << png.error().text();
    ASSERT_GT(png->size(), 8u);
    // A PNG starts with an 8-byte signature whose second to fourth bytes spell PNG.
    EXPECT_EQ((*png)[1], 'P');
    auto back = DecodePNG(*png);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // Compares width, height and every pixel byte, so the alpha values must survive unchanged.
    EXPECT_EQ(*back, img);
  }
}

TEST(PNGTest, Errors) {
  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_FALSE(DecodePNG(junk).ok());
  auto png = EncodePNG(draw(Icon::kIdle));
  ASSERT_TRUE(png.ok());
  // Half a real PNG starts out valid and then ends early, whereas the junk above fails at the
  // signature.
  std::vector<uint8_t> cut(png->begin(), png->begin() + png->size() / 2);
  EXPECT_FALSE(DecodePNG(cut).ok());
  // Two by two pixels need 16 bytes, not 3.
  Image bad{2, 2, std::vector<uint8_t>(3)};
  EXPECT_FALSE(EncodePNG(bad).ok());
}

}  // namespace
}  // namespace skiffgate::gui::icon
