/*
 * Reads rule files and prefix lists, answers which action an address gets, and edits rule files as
 * text. Parsing goes line by line into an ordered list of rules, then into two binary tries, one
 * per address family, in which a node's depth is the prefix length. Lookups and the exception
 * lists walk these tries, and the fallback action fills in where no rule applies. Appending and
 * merging parse first to validate and to find the fallback's line, then insert new lines before
 * it, so the existing text, comments included, stays as it was.
 */
#include "rules/rules.h"

#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "base/gotext.h"

namespace skiffgate::rules {

namespace {

using base::Addr;
using base::Error;
using base::Prefix;
using rules_internal::Node;
using rules_internal::Trie;

// The longest line a rule file or a list may hold.
constexpr size_t kMaxLine = 1 << 20;

// The length of the Unicode white-space character (as Go's unicode.IsSpace) that starts s, or 0.
size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  // Plain char may be signed, and then no byte would compare equal to 0xc2 and the other lead
  // bytes below.
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xc2 && s.size() >= 2) {
    auto d = static_cast<unsigned char>(s[1]);
    return d == 0x85 || d == 0xa0 ? 2 : 0;  // U+0085, U+00A0
  }
  if ((c == 0xe1 || c == 0xe2 || c == 0xe3) && s.size() >= 3) {
    auto d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
    if (c == 0xe1 && d == 0x9a && e == 0x80) return 3;                   // U+1680
    if (c == 0xe2 && d == 0x80 && (e <= 0x8a || e == 0xa8 || e == 0xa9 || e == 0xaf)) {
      return 3;                                                          // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xe2 && d == 0x81 && e == 0x9f) return 3;                   // U+205F
    if (c == 0xe3 && d == 0x80 && e == 0x80) return 3;                   // U+3000
  }
  return 0;
}

// The length of the white-space character that ends s, or 0.
size_t spaceBefore(std::string_view s) {
  // Tries the last one, two and three bytes, and accepts only a character that fills them exactly.
  // For "a" followed by U+00A0 (c2 a0), the lone a0 is no match and the pair gives 2.
  for (size_t n = 1; n <= 3 && n <= s.size(); n++) {
    if (spaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// The result is a view into the same text, empty if there was nothing but white space.
std::string_view trim(std::string_view s) {
  while (size_t n = spaceAt(s)) s.remove_prefix(n);
  while (size_t n = spaceBefore(s)) s.remove_suffix(n);
  return s;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Splits text into lines as a line scanner does: LF ends a line, a CR before it is dropped, a
// last line without LF counts, an empty text has no lines.
class lineReader {
 public:
  explicit lineReader(std::string_view text) : text_(text) {}

  // The next line (without its end) and its number; false at the end or on a line over 1 MiB
  // (then err() is set).
  bool next(std::string_view& line) {
    // Also ends the reading after a final LF, so "a\n" is one line and not one plus an empty line.
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    size_t stop = end == std::string_view::npos ? text_.size() : end;
    line = text_.substr(pos_, stop - pos_);
    // Measured before the CR is dropped, so a CR counts towards the limit. Exactly 1048576 bytes
    // still pass.
    if (line.size() > kMaxLine) {
      err_ = Error::New("rules: a line is longer than 1048576 bytes");
      // Moving to the end makes every later call return false too. Callers must look at err()
      // after the loop to tell this from a normal end.
      pos_ = text_.size();
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    n_++;
    return true;
  }
  // Counts from 1 and belongs to the line last returned; it is 0 before the first one.
  int number() const { return n_; }
  const Error& err() const { return err_; }

 private:
  // Not owned: the lines handed out point into it, so the text must outlive them.
  std::string_view text_;
  size_t pos_ = 0;
  int n_ = 0;
  Error err_;
};

// A line with its comment cut and its blanks trimmed.
std::string_view content(std::string_view line) {
  size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  return trim(line);
}

// An error of a rule file: "line %d: %s". msg is kept so that Merge can look at it.
struct lineError {
  // An empty msg means that no line error was recorded, which is how Merge tells a read error from
  // a bad line.
  int line = 0;
  std::string msg;
  Error err() const { return base::Errorf("line {}: {}", line, msg); }
};

// Merge recognises this message by its opening words "no fallback"; the two must change together.
constexpr std::string_view kNoFallback =
    "no fallback: the last rule must be \"all, proxy\" or \"all, direct\"";

void insert(Trie& t, const Prefix& p, Action a) {
  if (t.nodes.empty()) t.nodes.emplace_back();
  uint32_t at = 0;
  for (int i = 0; i < p.Bits(); i++) {
    int bit = p.addr().Bit(i);
    if (t.nodes[at].child[bit] == 0) {
      // The new index is stored before the vector grows, and nodes are reached by index
      // throughout, since growing may move them and leave a reference dangling.
      t.nodes[at].child[bit] = static_cast<uint32_t>(t.nodes.size());
      t.nodes.emplace_back();
    }
    at = t.nodes[at].child[bit];
  }
  t.nodes[at].action = a;
}

struct parseResult {
  Set set;
  std::vector<std::string> warnings;
  int fallbackLine = 0;
};

}  // namespace

// Builds a Set's tries; a friend of Set.
struct SetBuilder {
  static void Build(Set& s) {
    for (const Rule& r : s.Rules) {
      // The fallback has no prefix and lives in Set::Fallback, so it never enters a trie.
      if (r.All) continue;
      insert(r.Prefix.addr().Is4() ? s.v4_ : s.v6_, r.Prefix, r.Action);
    }
  }
  static const Trie& trie(const Set& s, bool v6) { return v6 ? s.v6_ : s.v4_; }
};

namespace {

// Parse, keeping a line error's parts apart (lerr set) from a read error (the returned error).
Error parse(std::string_view text, parseResult& out, lineError* lerr) {
  Set& set = out.set;
  // Holds positions and not pointers, as set.Rules may move its elements while it grows.
  std::unordered_map<Prefix, size_t> seen;  // prefix to its place in set.Rules
  // The line number of the fallback, with 0 for not seen yet; line numbers start at 1.
  int fallback = 0;
  lineReader lines(text);
  std::string_view raw;
  auto fail = [&](int n, std::string msg) {
    *lerr = lineError{n, std::move(msg)};
    return lerr->err();
  };
  while (lines.next(raw)) {
    int n = lines.number();
    std::string_view line = content(raw);
    if (line.empty()) continue;
    // Any content after the fallback is refused, a second "all" included. Blank and comment lines
    // were skipped above and may follow it.
    if (fallback != 0) {
      return fail(n, fmt::format("a rule after the fallback (all, line {}): the fallback must be "
                                 "the last rule",
                                 fallback));
    }
    size_t comma = line.find(',');
    if (comma == std::string_view::npos) {
      return fail(n, base::Quote(line) + ": a rule is <prefix or address>, proxy|direct");
    }
    std::string_view target = trim(line.substr(0, comma));
    base::Result<Action> action = ParseAction(line.substr(comma + 1));
    if (!action.ok()) return fail(n, action.error().text());
    if (equalFoldASCII(target, "all")) {
      set.Rules.push_back(Rule{Prefix(), true, *action, n});
      set.Fallback = *action;
      fallback = n;
      continue;
    }
    base::Result<Prefix> prefix = ParsePrefix(target);
    if (!prefix.ok()) return fail(n, prefix.error().text());
    auto [it, fresh] = seen.try_emplace(*prefix, set.Rules.size());
    if (!fresh) {
      Rule& earlier = set.Rules[it->second];
      if (earlier.Action != *action) {
        out.warnings.push_back(fmt::format("line {}: {} is also on line {} with {}; line {} wins",
                                           n, prefix->String(), earlier.Line, earlier.Action, n));
      }
      earlier = Rule{*prefix, false, *action, n};
      continue;
    }
    set.Rules.push_back(Rule{*prefix, false, *action, n});
  }
  // Checked before the fallback, because an overlong line stops the reading early and the fallback
  // may simply not have been reached.
  if (lines.err()) return lines.err();
  if (fallback == 0) return fail(lines.number(), std::string(kNoFallback));
  out.fallbackLine = fallback;
  SetBuilder::Build(set);
  return Error();
}

// Inserts lines (each without its end) just before the fallback's line.
std::string insertLines(std::string_view text, int fallbackLine,
                        const std::vector<std::string>& lines) {
  // With nothing to add, the text comes back byte for byte.
  if (lines.empty()) return std::string(text);
  std::string add;
  for (const std::string& l : lines) {
    add += l;
    add += '\n';
  }
  // The offset where the fallback's line starts.
  size_t at = 0;
  for (int n = 1; n < fallbackLine; n++) at = text.find('\n', at) + 1;
  std::string out;
  out.reserve(text.size() + add.size());
  out.append(text.substr(0, at));
  out.append(add);
  out.append(text.substr(at));
  return out;
}

void exceptions(const Trie& t, uint32_t at, int depth, std::array<uint8_t, 16>& path,
                Action effective, Action fallback, bool v6, std::vector<Prefix>& out) {
  const Node& node = t.nodes[at];
  // A node without its own action keeps the one inherited from the nearest shorter rule.
  if (node.action != Action::kNone) effective = node.action;
  auto prefixOf = [&](int bits) {
    return v6 ? Prefix(Addr::From16(path), bits)
              : Prefix(Addr::From4({path[0], path[1], path[2], path[3]}), bits);
  };
  if (node.child[0] == 0 && node.child[1] == 0) {
    if (effective != fallback) out.push_back(prefixOf(depth));
    return;
  }
  for (int bit = 0; bit < 2; bit++) {
    // The bit that the children decide: at depth 9 it is 0x40 in byte 1. A node at full address
    // length has no children and returned above, so the index stays within path.
    uint8_t mask = static_cast<uint8_t>(0x80u >> (depth % 8));
    if (bit) path[depth / 8] |= mask;
    if (node.child[bit] != 0) {
      exceptions(t, node.child[bit], depth + 1, path, effective, fallback, v6, out);
    } else if (effective != fallback) {
      out.push_back(prefixOf(depth + 1));
    }
    // Clearing the bit restores path for the caller and keeps the bits beyond a prefix's length at
    // zero.
    path[depth / 8] &= static_cast<uint8_t>(~mask);
  }
}

}  // namespace

std::string_view String(Action a) {
  switch (a) {
    case Action::kProxy:
      return "proxy";
    case Action::kDirect:
      return "direct";
    default:
      return "?";
  }
}

// Finds the longest matching prefix by walking the address's bits down the trie and remembering
// the last action met. It allocates nothing and changes nothing in the Set.
Action Set::Lookup(const Addr& addr) const {
  const Trie* t;
  const uint8_t* b = addr.Bytes().data();
  int bits;
  if (addr.Is4()) {
    t = &v4_;
    bits = 32;
  } else if (addr.Is4In6()) {
    t = &v4_;
    b += 12;
    bits = 32;
  } else if (addr.Is6()) {
    t = &v6_;
    bits = 128;
  } else {
    return Fallback;
  }
  if (t->nodes.empty()) return Fallback;
  const Node* nodes = t->nodes.data();
  // The root's action comes from a rule of length 0, which applies before any bit is read.
  Action found = nodes[0].action;
  uint32_t at = 0;
  for (int i = 0; i < bits; i++) {
    // Takes bit i with the highest bit first, in step with insert. For i = 10 that is byte 1
    // shifted right by 5.
    at = nodes[at].child[(b[i >> 3] >> (7 - (i & 7))) & 1];
    if (at == 0) break;
    if (nodes[at].action != Action::kNone) found = nodes[at].action;
  }
  return found == Action::kNone ? Fallback : found;
}

std::vector<Prefix> Set::Exceptions(bool v6) const {
  std::vector<Prefix> out;
  const Trie& t = v6 ? v6_ : v4_;
  // A family without rules has no root node to start from, and the fallback covers it whole.
  if (t.nodes.empty()) return out;
  std::array<uint8_t, 16> path{};
  exceptions(t, 0, 0, path, Fallback, Fallback, v6, out);
  return out;
}

base::Result<Action> ParseAction(std::string_view text) {
  std::string_view t = trim(text);
  if (equalFoldASCII(t, "proxy")) return Action::kProxy;
  if (equalFoldASCII(t, "direct")) return Action::kDirect;
  // Quotes the text as given, untrimmed.
  return Error::New(base::Quote(text) + ": the action is proxy or direct");
}

base::Result<Prefix> ParsePrefix(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    base::Result<Addr> a = base::ParseAddr(text);
    if (!a.ok()) return Error::New(base::Quote(text) + ": not a prefix or an address");
    Addr addr = a->Unmap().WithZone("");
    return Prefix(addr, addr.BitLen());
  }
  base::Result<Prefix> p = base::ParsePrefix(text);
  if (!p.ok()) return Error::New(base::Quote(text) + ": not a prefix or an address");
  return p->Masked();
}

base::Result<Parsed> Parse(std::string_view text) {
  parseResult r;
  lineError lerr;
  RETURN_IF_ERROR(parse(text, r, &lerr));
  return Parsed{std::move(r.set), std::move(r.warnings)};
}

base::Result<std::vector<Prefix>> ParseList(std::string_view text) {
  std::vector<Prefix> out;
  lineReader lines(text);
  std::string_view raw;
  while (lines.next(raw)) {
    std::string_view line = content(raw);
    if (line.empty()) continue;
    base::Result<Prefix> p = ParsePrefix(line);
    // One bad line fails the whole list. Repeated prefixes, on the other hand, are all kept.
    if (!p.ok()) return lineError{lines.number(), p.error().text()}.err();
    out.push_back(*p);
  }
  if (lines.err()) return lines.err();
  if (out.empty()) return Error::New("the list has no prefixes");
  return out;
}

std::string Format(const std::vector<Rule>& rules) {
  std::string out;
  for (const Rule& r : rules) {
    if (r.All) {
      out += fmt::format("all, {}\n", r.Action);
    } else {
      out += fmt::format("{}, {}\n", r.Prefix.String(), r.Action);
    }
  }
  return out;
}

// Adds only prefixes that the text lacks. One already present keeps its rule, even if that rule
// has another action.
base::Result<Edit> Append(std::string_view text, const std::vector<Prefix>& prefixes,
                          Action action) {
  // A line that the parser would refuse must never be written into a rule file.
  if (action != Action::kProxy && action != Action::kDirect) {
    return Error::New("rules: the action is proxy or direct");
  }
  parseResult r;
  lineError lerr;
  RETURN_IF_ERROR(parse(text, r, &lerr));
  std::unordered_map<Prefix, bool> have;
  for (const Rule& rule : r.set.Rules) {
    if (!rule.All) have.emplace(rule.Prefix, true);
  }
  std::vector<std::string> lines;
  for (const Prefix& given : prefixes) {
    if (!given.IsValid()) return Error::New("rules: an invalid prefix");
    Prefix p = given.Masked();
    if (!have.emplace(p, true).second) continue;
    lines.push_back(fmt::format("{}, {}", p.String(), action));
  }
  return Edit{insertLines(text, r.fallbackLine, lines), static_cast<int>(lines.size())};
}

base::Result<Edit> Merge(std::string_view text, std::string_view other) {
  parseResult r;
  lineError lerr;
  RETURN_IF_ERROR(parse(text, r, &lerr));

  parseResult o;
  lineError oerr;
  Error err = parse(other, o, &oerr);
  if (err && !oerr.msg.empty() && oerr.msg.starts_with("no fallback")) {
    // A list of rules without a fallback is welcome; the one added here is not used.
    o = parseResult();
    // The failed attempt has already filled o with rules, so both results start afresh before the
    // second parse.
    oerr = lineError();
    std::string withFallback(other);
    // The leading LF closes a last line that has none; otherwise "proxy" and "all" would run
    // together. As the addition comes at the end, the numbers of the other lines stay the same.
    withFallback += "\nall, proxy\n";
    err = parse(withFallback, o, &oerr);
  }
  if (err) return err;

  std::unordered_map<Prefix, bool> have;
  for (const Rule& rule : r.set.Rules) {
    if (!rule.All) have.emplace(rule.Prefix, true);
  }
  std::vector<std::string> lines;
  for (const Rule& rule : o.set.Rules) {
    // The other text's fallback is ignored, whether it was its own or the added one; the first
    // text's fallback stays in force.
    if (rule.All) continue;
    // Where both texts have a prefix, the text's own rule wins.
    if (!have.emplace(rule.Prefix, true).second) continue;
    lines.push_back(fmt::format("{}, {}", rule.Prefix.String(), rule.Action));
  }
  return Edit{insertLines(text, r.fallbackLine, lines), static_cast<int>(lines.size())};
}

}  // namespace skiffgate::rules
