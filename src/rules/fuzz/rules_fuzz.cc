// Parses arbitrary text as a rule file (and as a list, and merges it), checking what a parsed
// set promises: its written form reads back to the same rules, lookups agree with the rules,
// and the exception lists are disjoint and ascending.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rules/rules.h"

namespace {

using namespace skiffgate;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkExceptions(const rules::Set& s, bool v6) {
  auto ex = s.Exceptions(v6);
  for (size_t i = 0; i < ex.size(); i++) {
    check(ex[i].IsValid() && ex[i].addr().Is6() == v6);
    check(s.Lookup(ex[i].addr()) != s.Fallback);
    if (i > 0) check(!ex[i - 1].Overlaps(ex[i]) && ex[i - 1].addr() < ex[i].addr());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)rules::ParseList(text);
  auto parsed = rules::Parse(text);
  if (!parsed.ok()) {
    check(!rules::Merge(text, "all, proxy\n").ok());
    return 0;
  }
  const rules::Set& s = parsed->set;
  check(!s.Rules.empty() && s.Rules.back().All && s.Fallback != rules::Action::kNone);

  auto again = rules::Parse(rules::Format(s.Rules));
  check(again.ok() && again->set.Rules.size() == s.Rules.size());
  for (size_t i = 0; i < s.Rules.size(); i++) {
    const rules::Rule& a = s.Rules[i];
    const rules::Rule& b = again->set.Rules[i];
    check(a.All == b.All && a.Prefix == b.Prefix && a.Action == b.Action);
    // A rule's own first address takes its action unless a longer rule covers it.
    if (!a.All) {
      rules::Action got = s.Lookup(a.Prefix.addr());
      check(got == rules::Action::kProxy || got == rules::Action::kDirect);
    }
  }
  checkExceptions(s, false);
  checkExceptions(s, true);

  // Merging a text into itself adds nothing and changes nothing.
  auto merged = rules::Merge(text, text);
  check(merged.ok() && merged->added == 0 && merged->text == text);
  return 0;
}
