#pragma once
// The app's languages. Every text the app shows is written in English in the source and passes
// through T or N on its way to the screen; Init picks one language when the app starts and the
// catalogs built into the program translate the texts. "pseudo" wraps every text in markers so
// that texts that skip translation, or get cut short, stand out on screen.
//
// The current language, its catalog and the pseudo flag sit together in one atomic cell: T and N
// may be called from any thread while Set replaces all three at once (a catalog is never changed
// in place), so a text is never built from the parts of two languages. The daemon never uses this
// package.

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace skiffgate::gui::i18n {

// English source text to its translation.
using Translations = std::unordered_map<std::string, std::string>;

// The environment variable whose value, when set and not empty, is put in front of the
// user's preferred languages.
inline constexpr const char* kLangEnv = "SKIFFGATE_LANG";

// Picks the language from the preferred identifiers (most preferred first), with the
// environment's choice in front, and sets it. Returns the language now in use.
std::string Init(const std::vector<std::string>& preferred);

// "en", "zh-Hans", "zh-Hant" or "pseudo" for a list of language identifiers such as
// "zh_TW.UTF-8", "zh-Hans-CN" or "en-GB". An English preference before any Chinese one wins.
std::string Match(const std::vector<std::string>& list);

// Switches to a language and returns the language now in use: "en" for English, for the empty
// text and for a language whose catalog cannot be read. Texts built before stay as they are.
std::string Set(std::string_view language);

// The language in use.
std::string Current();

// The catalog built into the program for a language ("catalog/<language>.json"). A language
// without a catalog gives "open catalog/<language>.json: file does not exist"; a file that is
// not a JSON object of texts gives "catalog <language>: <why>".
base::Result<std::shared_ptr<const Translations>> Catalog(std::string_view language);

// The names of the catalog files built into the program, such as "catalog/zh-Hans.json".
std::vector<std::string> CatalogFiles();

// One placeholder name or value: a text, or an integer written in decimal.
class Arg {
 public:
  Arg(const char* s) : text_(s) {}             // NOLINT: implicit by design
  Arg(std::string_view s) : text_(s) {}        // NOLINT
  Arg(const std::string& s) : text_(s) {}      // NOLINT
  Arg(std::string&& s) : text_(std::move(s)) {}  // NOLINT
  Arg(bool b) : text_(b ? "true" : "false") {}   // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Arg(I v) : text_(std::to_string(v)) {}  // NOLINT

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The implementations behind T and N; pairs are names and values in turn.
std::string Translate(std::string_view text, std::span<const Arg> pairs);
std::string TranslatePlural(int64_t n, std::string_view singular, std::string_view plural,
                            std::span<const Arg> pairs);

// Fills "{name}" placeholders in one left-to-right pass: at each position the first pair whose
// placeholder matches is replaced and the scan goes on after it (replaced text is not scanned
// again). Placeholders no pair names stay as written; a trailing name without a value is
// ignored; without pairs the text is returned unchanged.
std::string fill(std::string_view text, std::span<const Arg> pairs);

// Translates text and fills its placeholders: T("Delete {tunnel}?", "tunnel", name).
template <typename... A>
std::string T(std::string_view text, const A&... pairs) {
  const Arg args[] = {Arg(pairs)..., Arg("")};
  return Translate(text, std::span<const Arg>(args, sizeof...(A)));
}

// Chooses the singular for a count of exactly 1 and the plural otherwise, translates (the
// catalog's entry for the plural serves every count: its languages have one form) and fills
// "{n}" with the count and the other placeholders from the pairs.
template <typename... A>
std::string N(int64_t n, std::string_view singular, std::string_view plural, const A&... pairs) {
  const Arg args[] = {Arg(pairs)..., Arg("")};
  return TranslatePlural(n, singular, plural, std::span<const Arg>(args, sizeof...(A)));
}

}  // namespace skiffgate::gui::i18n
