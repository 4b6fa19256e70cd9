#pragma once
// Split-routing rules: per destination prefix, whether traffic goes through the tunnel
// ("proxy") or around it ("direct").
//
// The rule file is text, one rule per line: "<prefix or address>, proxy|direct", "#" starts a
// comment, and the last rule is the fallback "all, proxy" or "all, direct". Parse compiles a
// file into a Set with one bitwise trie per address family; Lookup gives the action of the
// longest matching prefix. Append and Merge add rules to a text while keeping its comments and
// layout. Download fetches a list over HTTPS.
//
// Every parser accepts any text: it returns a result or an error, never reads out of bounds.
// A Set is never changed after Parse returns: share it (e.g. as shared_ptr<const Set>) and look
// up from any number of threads without a lock. Lookup allocates nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"

namespace skiffgate::rules {

enum class Action : uint8_t {
  kNone = 0,    // "?": no rule matched (a trie's "nothing ends here")
  kProxy = 1,   // "proxy": through the tunnel
  kDirect = 2,  // "direct": around it
};

// "proxy", "direct", or "?" for anything else.
std::string_view String(Action a);

// One rule line.
struct Rule {
  base::Prefix Prefix;                         // masked; invalid for the fallback
  bool All = false;                            // the fallback rule "all"
  rules::Action Action = rules::Action::kNone;
  int Line = 0;                                // line number in the text, from 1
  bool operator==(const Rule&) const = default;
};

namespace rules_internal {
// A bitwise trie over one address family. Nodes live in one vector; child index 0 means no
// child (the root, at index 0, is nobody's child). A node at depth d stands for the prefix of
// length d spelled by the path's bits, most significant bit first.
struct Node {
  uint32_t child[2] = {0, 0};
  rules::Action action = rules::Action::kNone;  // kNone when no rule ends here
};
struct Trie {
  std::vector<Node> nodes;  // empty when the family has no rule
};
}  // namespace rules_internal

// A compiled rule file.
class Set {
 public:
  // The rules in file order (a prefix that appears twice keeps its first place and its last
  // action), the fallback last.
  std::vector<Rule> Rules;
  rules::Action Fallback = rules::Action::kNone;

  // The action for a destination: the longest matching rule of its family, else Fallback.
  // An IPv4-mapped IPv6 address is looked up as IPv4. At most 32 or 128 steps; no allocation.
  rules::Action Lookup(const base::Addr& addr) const;

  // The smallest list of disjoint prefixes of one family (IPv6 when v6), in ascending address
  // order, whose action differs from Fallback.
  std::vector<base::Prefix> Exceptions(bool v6) const;

 private:
  friend struct SetBuilder;
  rules_internal::Trie v4_;
  rules_internal::Trie v6_;
};

// A compiled set and the parser's warnings (texts "line 7: ... line 7 wins").
struct Parsed {
  Set set;
  std::vector<std::string> warnings;
};

// Compiles a rule file. Every error but a line over 1 MiB names its line: "line 5: ...".
base::Result<Parsed> Parse(std::string_view text);

// "proxy" or "direct" in any case, surrounding blanks ignored; else the error
// "\" drop\": the action is proxy or direct" (the text as written).
base::Result<Action> ParseAction(std::string_view text);

// A prefix (masked: 10.1.2.3/8 is 10.0.0.0/8) or a bare address (a host prefix; an IPv4-mapped
// address becomes IPv4, a zone is dropped); else "\"x\": not a prefix or an address".
base::Result<base::Prefix> ParsePrefix(std::string_view text);

// A plain list of prefixes or addresses, one a line, with comments and blank lines as in a
// rule file. Duplicates stay. An empty list is the error "the list has no prefixes".
base::Result<std::vector<base::Prefix>> ParseList(std::string_view text);

// The written form of rules: "<prefix>, <action>" or "all, <action>", each ended by LF.
std::string Format(const std::vector<Rule>& rules);

// A rule text with lines added just before the fallback's line, and how many were added.
struct Edit {
  std::string text;
  int added = 0;
};

// Adds "<prefix>, <action>" for each given prefix (masked) that the text has no rule for yet.
// A text that does not parse is returned as its error, untouched. Adding nothing returns the
// text unchanged.
base::Result<Edit> Append(std::string_view text, const std::vector<base::Prefix>& prefixes,
                          Action action);

// Adds the rules of another rule file (which may lack a fallback; its fallback is not used) for
// prefixes the text has no rule for; where both have a prefix, the text's rule wins.
base::Result<Edit> Merge(std::string_view text, std::string_view other);

// What Download needs of the HTTP client.
struct Client {
  // A PEM file of certificates to trust in place of the system's roots; empty for the system's.
  std::string CAFile;
};

// Downloads a list over HTTPS (only: the URL must be https with a host, else
// "\"http://x\": an https URL" before anything is sent; redirects must stay on https). The
// transfer ends as soon as ctx is done. A status other than 200 gives "downloading the list:
// 404 Not Found"; a body over `limit` bytes gives "the list is larger than <limit> bytes";
// other failures "downloading the list: <cause>". No data is returned on any failure.
base::Result<std::string> Download(const base::Context& ctx, const Client& client,
                                   std::string_view url, size_t limit);

}  // namespace skiffgate::rules

template <>
struct fmt::formatter<skiffgate::rules::Action> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(skiffgate::rules::Action a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(skiffgate::rules::String(a), ctx);
  }
};
