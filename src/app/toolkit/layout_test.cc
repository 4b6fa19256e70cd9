// The parts of the widget layer that need no display: the autoresizing rule, the languages read
// from the environment, the texts a table's key handler sees, and starting without a display.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <map>

#include "app/toolkit/toolkit.h"
#include "app/toolkit/toolkit_internal.h"

namespace skiffgate::app::toolkit {
namespace {

// Each axis divides its change equally among its flexible parts. For the left margin and width,
// 120 / 2 = 60 moves X from 10 to 70 and widens 100 to 160; with the right margin too, each part
// gets 40. A flexible right or top margin takes its share without changing the frame, as positions
// count from the left and bottom.
TEST(AutoresizeTest, FlexiblePartsShareTheChange) {
  const Rect f{10, 20, 100, 50};
  const Size from{400, 300};
  const Size to{520, 360};  // +120 wide, +60 high
  struct Case {
    const char* title;
    int mask;
    Rect want;
  };
  // The last three masks are plain numbers, so they also pin the values of the mask constants.
  // Mask 10 adds 120 to the width, giving 220, and 60 to Y, giving 80.
  const Case cases[] = {
      {"nothing flexible: nothing moves", 0, {10, 20, 100, 50}},
      {"width only", kWidthSizable, {10, 20, 220, 50}},
      {"left margin only: moves right", kMinXMargin, {130, 20, 100, 50}},
      {"right margin only: stays", kMaxXMargin, {10, 20, 100, 50}},
      {"left margin and width share", kMinXMargin | kWidthSizable, {70, 20, 160, 50}},
      {"all three share", kMinXMargin | kWidthSizable | kMaxXMargin, {50, 20, 140, 50}},
      {"height only", kHeightSizable, {10, 20, 100, 110}},
      {"bottom margin: moves up", kMinYMargin, {10, 80, 100, 50}},
      {"top margin: stays at the bottom", kMaxYMargin, {10, 20, 100, 50}},
      {"bottom margin and height share", kMinYMargin | kHeightSizable, {10, 50, 100, 80}},
      // The masks of the edit window: a field that widens, buttons that keep to the right.
      {"mask 10: widens, keeps to the top", 10, {10, 80, 220, 50}},
      {"mask 33: right and bottom", 33, {130, 20, 100, 50}},
      {"mask 18: fills", 18, {10, 20, 220, 110}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Autoresize(f, c.mask, from, to), c.want) << c.title;
  }
}

// Growing by 200 each way gives {10, 20, 300, 250}, and shrinking by the same amount restores the
// frame. That holds only while no size hits zero.
TEST(AutoresizeTest, ShrinkingIsTheInverseAndSizesStayNonNegative) {
  const Rect f{10, 20, 100, 50};
  Rect grown = Autoresize(f, 18, {400, 300}, {600, 500});
  EXPECT_EQ(Autoresize(grown, 18, {600, 500}, {400, 300}), f);
  // The width would become 100 - 300 and the height 50 - 200; both are clamped to 0, not left
  // negative.
  Rect crushed = Autoresize(f, kWidthSizable | kHeightSizable, {400, 300}, {100, 100});
  EXPECT_EQ(crushed.Width, 0);
  EXPECT_EQ(crushed.Height, 0);
}

// The variables come from a map, so the result does not depend on the environment the test runs
// in. "C.UTF-8" is cut at the dot before it is compared with C, and duplicates are matched on the
// whole string.
TEST(PreferredLanguagesTest, OrderSkipsAndDuplicates) {
  struct Case {
    const char* title;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"LANG alone", {{"LANG", "zh_TW.UTF-8"}}, {"zh_TW.UTF-8"}},
      {"LANGUAGE list first, then LC_ALL, LC_MESSAGES, LANG",
       {{"LANGUAGE", "fr:de"}, {"LC_ALL", "it_IT.UTF-8"}, {"LC_MESSAGES", "es_ES"}, {"LANG", "en_US.UTF-8"}},
       {"fr", "de", "it_IT.UTF-8", "es_ES", "en_US.UTF-8"}},
      {"empty parts, C and POSIX skipped",
       {{"LANGUAGE", "::fr::C:"}, {"LC_ALL", ""}, {"LC_MESSAGES", "POSIX"}, {"LANG", "C.UTF-8"}},
       {"fr"}},
      {"duplicates once, at their first place",
       {{"LANGUAGE", "de:fr:de"}, {"LANG", "fr"}},
       {"de", "fr"}},
  };
  for (const auto& c : cases) {
    // An unset variable gives a null pointer and an empty one an empty string, as getenv does;
    // both must be skipped.
    auto get = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(PreferredLanguages(get), c.want) << c.title;
  }
}

// Named keys go through the fixed table, while letters and "ü" take the Unicode route. Only keys
// that survive the round trip belong in this list.
TEST(KeyTextTest, TheTextsOfAppKitBothWays) {
  struct Case {
    guint keyval;
    std::string text;
  };
  const Case cases[] = {
      {GDK_KEY_Return, "\r"},
      {GDK_KEY_KP_Enter, "\x03"},
      {GDK_KEY_BackSpace, "\x7f"},
      {GDK_KEY_Delete, "\xef\x9c\xa8"},
      {GDK_KEY_Escape, "\x1b"},
      {GDK_KEY_a, "a"},
      {GDK_KEY_A, "A"},
      {GDK_KEY_udiaeresis, "ü"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::KeyText(c.keyval), c.text) << c.keyval;
    EXPECT_EQ(internal::KeyvalFor(c.text), c.keyval) << c.keyval;
  }
  // Checked in one direction only: both Delete keys share this text, and KeyvalFor returns the
  // first match, GDK_KEY_Delete.
  EXPECT_EQ(internal::KeyText(GDK_KEY_KP_Delete), "\xef\x9c\xa8");
  EXPECT_EQ(internal::KeyText(GDK_KEY_Shift_L), "");  // a modifier alone has no text
  // Zero is the answer for a text that names no key.
  EXPECT_EQ(internal::KeyvalFor(""), 0u);
}

// The leading-dot rule refuses ".", ".." and hidden names, and the character rule refuses slashes,
// spaces and the non-ASCII bytes of "ä".
TEST(SafeNameTest, OnlyPlainFileNames) {
  for (const char* ok : {"show", "skiffgate.app.show", "icon-on_2"}) EXPECT_TRUE(internal::SafeName(ok)) << ok;
  // One character over the limit of 64.
  const std::string too_long(65, 'a');
  for (std::string bad : {"", ".", "..", ".hidden", "a/b", "../x", "a b", "ä"}) {
    EXPECT_FALSE(internal::SafeName(bad)) << bad;
  }
  EXPECT_FALSE(internal::SafeName(too_long));
}

// Init keeps its first result, so the second call must return the same error without trying GTK
// again. The child's exit code reports the failure and its stderr carries the text; changes to the
// environment stay in the child. The bar is escaped because the expected output is a regular
// expression.
TEST(InitTest, WithoutADisplayOneClearLine) {
  // In a child process: GTK can be started once per process.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11,wayland", 1);
        base::Error first = Init();
        base::Error again = Init();
        fprintf(stderr, "Skiffgate: %s|%s\n", first.text().c_str(), again.same(first) ? "same" : "new");
        _exit(first ? 1 : 0);
      },
      ::testing::ExitedWithCode(1),
      "Skiffgate: no display found: DISPLAY and WAYLAND_DISPLAY name no display that can be "
      "opened\\|same");
}

}  // namespace
}  // namespace skiffgate::app::toolkit
