/*
 * Turns English source texts into the text to show, using one shared record of the language in
 * use. Init builds a preference list, Match reduces it to one supported name, and Set loads that
 * catalog and publishes a new record. Translate and TranslatePlural take one snapshot of the
 * record, look the text up, fill its placeholders and add the pseudo markers last. A missing entry
 * falls back to the English text, and until Set runs the record is plain English.
 */
#include "gui/i18n/i18n.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "gui/i18n/i18n_internal.h"

namespace skiffgate::gui::i18n {
namespace {

// The current language, its catalog (absent for English and pseudo) and the pseudo flag, held
// together so that a text is never built from the parts of two languages. Set replaces the
// whole record.
struct Language {
  std::string name;
  std::shared_ptr<const Translations> catalog;
  bool pseudo = false;
};
// The language in use, behind a mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12
// releases that one's lock bit with a relaxed store on load, which is a data race with the next
// store (ThreadSanitizer reports it).
class currentLanguage {
 public:
  // Returns a counted reference, so the caller's record and catalog stay alive even if a store
  // replaces them meanwhile.
  std::shared_ptr<const Language> load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  void store(std::shared_ptr<const Language> p) {
    std::lock_guard lock(mu_);
    // After the swap, p holds the old record. It is released once the lock is gone, so freeing a
    // whole catalog does not hold up readers.
    p_.swap(p);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Language> p_ =
      std::make_shared<const Language>(Language{"en", nullptr, false});  // guarded by mu_
};
currentLanguage g_current;

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr stops at the end of s, so a text shorter than the prefix compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

std::string mark(const Language& lang, std::string text) {
  if (!lang.pseudo) return text;
  return "[!! " + text + " !!]";
}

// The catalog's non-empty entry for text, or text itself.
std::string_view lookup(const Translations* catalog, std::string_view text) {
  if (catalog == nullptr) return text;
  auto it = catalog->find(std::string(text));
  if (it == catalog->end() || it->second.empty()) return text;
  // The view points into the catalog, or into the caller's text on the other paths, so both must
  // outlive its use.
  return it->second;
}

}  // namespace

std::string Match(const std::vector<std::string>& list) {
  for (const std::string& raw : list) {
    // Without a dot, find gives npos and the whole identifier is kept. "zh_TW.UTF-8" becomes
    // "zh_TW" here and "zh-tw" after the loop below.
    std::string id = raw.substr(0, raw.find('.'));
    for (char& ch : id) {
      if (ch == '_') ch = '-';
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    // These name no language, so the next preference decides. An unsupported one such as "fr" also
    // falls through: {"fr-FR", "zh_TW"} gives "zh-Hant".
    if (id.empty() || id == "c" || id == "posix") continue;
    if (id == "pseudo") return "pseudo";
    if (id == "en" || StartsWith(id, "en-")) return "en";
    if (id == "zh" || id == "zh-cn" || id == "zh-sg" || StartsWith(id, "zh-hans")) {
      return "zh-Hans";
    }
    if (id == "zh-tw" || id == "zh-hk" || id == "zh-mo" || StartsWith(id, "zh-hant")) {
      return "zh-Hant";
    }
  }
  return "en";
}

std::string Init(const std::vector<std::string>& preferred) {
  std::vector<std::string> list;
  if (const char* env = std::getenv(kLangEnv); env != nullptr && *env != '\0') {
    list.emplace_back(env);
  }
  list.insert(list.end(), preferred.begin(), preferred.end());
  // An environment value that Match does not recognize therefore leaves the choice to the
  // preferred list.
  return Set(Match(list));
}

std::string Set(std::string_view language) {
  // Starts as English, and the name changes only for pseudo or once a catalog has loaded, so a
  // failed load leaves a consistent English record.
  Language lang{"en", nullptr, language == "pseudo"};
  if (lang.pseudo) {
    lang.name = "pseudo";
  } else if (!language.empty() && language != "en") {
    auto loaded = Catalog(language);
    if (loaded.ok()) {
      lang.catalog = *loaded;
      lang.name = std::string(language);
    }
  }
  // Copied first, because lang is moved from on the next line.
  std::string chosen = lang.name;
  g_current.store(std::make_shared<const Language>(std::move(lang)));
  return chosen;
}

std::string Current() { return g_current.load()->name; }

std::vector<std::string> CatalogFiles() {
  std::vector<std::string> names;
  for (const auto& f : internal::EmbeddedFiles()) names.emplace_back(f.name);
  return names;
}

base::Result<std::shared_ptr<const Translations>> Catalog(std::string_view language) {
  // The name must match exactly, including case: "zh-Hans" as Match returns it, not "zh-hans".
  std::string name = "catalog/" + std::string(language) + ".json";
  const internal::EmbeddedFile* file = nullptr;
  for (const auto& f : internal::EmbeddedFiles()) {
    if (name == f.name) file = &f;
  }
  if (file == nullptr) return base::Error::New("open " + name + ": file does not exist");
  return internal::DecodeCatalog(
      language, std::string_view(reinterpret_cast<const char*>(file->data), file->size));
}

namespace internal {

base::Result<std::shared_ptr<const Translations>> DecodeCatalog(std::string_view language,
                                                                std::string_view data) {
  auto fail = [&](std::string why) {
    return base::Error::New("catalog " + std::string(language) + ": " + why);
  };
  auto doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("not valid JSON");
  if (!doc.is_object()) return fail("not a JSON object");
  auto out = std::make_shared<Translations>();
  for (const auto& [key, value] : doc.items()) {
    // One value that is not a string rejects the whole catalog, and Set then stays with English.
    if (!value.is_string()) return fail("the translation of \"" + key + "\" is not a text");
    out->emplace(key, value.get<std::string>());
  }
  return std::shared_ptr<const Translations>(std::move(out));
}

}  // namespace internal

std::string fill(std::string_view text, std::span<const Arg> pairs) {
  size_t count = pairs.size() / 2;  // a trailing name without a value is ignored
  if (count == 0) return std::string(text);
  std::vector<std::string> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) keys.push_back("{" + pairs[2 * i].text() + "}");
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    bool replaced = false;
    if (text[pos] == '{') {
      for (size_t i = 0; i < count; ++i) {
        // With equal names the earlier pair wins. Near the end of text substr returns a shorter
        // piece, which cannot match.
        if (text.substr(pos, keys[i].size()) == keys[i]) {
          out += pairs[2 * i + 1].text();
          pos += keys[i].size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[pos++];
  }
  return out;
}

std::string Translate(std::string_view text, std::span<const Arg> pairs) {
  // Held until the return, since the view from lookup may point into this record's catalog.
  auto lang = g_current.load();
  return mark(*lang, fill(lookup(lang->catalog.get(), text), pairs));
}

std::string TranslatePlural(int64_t n, std::string_view singular, std::string_view plural,
                            std::span<const Arg> pairs) {
  auto lang = g_current.load();
  std::string_view text = n == 1 ? singular : plural;
  if (lang->catalog != nullptr) {
    // Only the plural is a key. With N(1, "{n} file", "{n} files"), the entry for "{n} files" is
    // used even for 1, and the singular shows only when there is no such entry.
    auto it = lang->catalog->find(std::string(plural));
    if (it != lang->catalog->end() && !it->second.empty()) text = it->second;
  }
  std::vector<Arg> all;
  all.reserve(pairs.size() + 2);
  // The count goes first so that it wins over a pair the caller also names "n".
  all.emplace_back("n");
  all.emplace_back(n);
  all.insert(all.end(), pairs.begin(), pairs.end());
  return mark(*lang, fill(text, all));
}

}  // namespace skiffgate::gui::i18n
