/*
 * Defines typed command-line flags and parses arguments into them in the manner of Go's flag
 * package. The typed definers wrap a variable in a Value and pass it to Define, which records it
 * with its default text in formal_. Parse calls ParseOne until it stops; each round takes one flag
 * from the front of args_ and stores its text through Value::Set, and after success the rest of
 * args_ is the positional arguments. Flags that were set are linked in actual_ to their formal_
 * entries, and failed parses go through Fail, which prints message and usage.
 */
#include "base/flag.h"

#include <cstdlib>
#include <iostream>

#include "base/gotext.h"

namespace skiffgate::base::flag {

namespace {

// The texts of Go's flag package for a value it cannot parse.
const Error errParse = Error::New("parse error");
const Error errRange = Error::New("value out of range");

// Go's strconv.ParseBool.
bool ParseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (s == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : kFalse) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// Go's strconv.ParseInt(s, 0, 64) with flag's error texts: a sign, then a decimal number, or
// one with a 0x/0o/0b/0 prefix; underscores as digit separators where Go allows them.
Error ParseInt(std::string_view s0, int64_t& out) {
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  Result<uint64_t> un = ParseUint(s, 64);
  // ParseUint's own error text is replaced: its range error becomes errRange, any other errParse.
  if (!un.ok()) return Is(un.error(), ErrRange) ? errRange : errParse;
  // The negative side reaches one further: 9223372036854775808 is out of range, but
  // -9223372036854775808 is accepted.
  const uint64_t cutoff = uint64_t{1} << 63;
  if ((!neg && *un >= cutoff) || (neg && *un > cutoff)) return errRange;
  // Negated as unsigned, where wrapping is defined: for 5, 0 - 5 gives 2^64 - 5, which converts to
  // -5. The lowest int64_t needs this, as its positive value does not fit.
  out = neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
  return {};
}

// Like stringValue and intValue, writes to a variable it does not own, which must live as long as
// the flag is used.
class boolValue final : public Value {
 public:
  explicit boolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Error Set(std::string_view text) override {
    bool v = false;
    bool ok = ParseBool(text, v);
    // Go stores the parsed value even on failure, which is false.
    *p_ = v;
    return ok ? Error() : errParse;
  }
  // Makes ParseOne leave the next argument alone and UnquoteUsage give no type name.
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

class stringValue final : public Value {
 public:
  explicit stringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }

 private:
  std::string* p_;
};

class intValue final : public Value {
 public:
  explicit intValue(int64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view text) override {
    int64_t v = 0;
    Error err = ParseInt(text, v);
    // Go keeps the value it parsed, which is 0 on a syntax error and the clamped end of the
    // range on overflow; nobody reads it after a failed parse, so 0 will do.
    *p_ = err ? 0 : v;
    return err;
  }

 private:
  int64_t* p_;
};

// Storage for the flags whose variable the set owns.
template <typename T, typename V>
class ownedValue final : public Value {
 public:
  explicit ownedValue(T v) : v_(std::move(v)), inner_(&v_) {}
  T* ptr() { return &v_; }
  std::string String() const override { return inner_.String(); }
  Error Set(std::string_view text) override { return inner_.Set(text); }
  bool IsBoolFlag() const override { return inner_.IsBoolFlag(); }

 private:
  // inner_ holds the address of v_, so the object must stay where it was built. It lives on the
  // heap behind a unique_ptr, and moving that pointer leaves v_ in place.
  T v_;
  V inner_;
};

// A built-in kind comes as the plain value or inside ownedValue, so both types are tried. Any kind
// other than "string" is tested as int.
bool IsKind(const Value* v, std::string_view kind) {
  if (kind == "string") {
    return dynamic_cast<const stringValue*>(v) ||
           dynamic_cast<const ownedValue<std::string, stringValue>*>(v);
  }
  return dynamic_cast<const intValue*>(v) || dynamic_cast<const ownedValue<int64_t, intValue>*>(v);
}

// Whether def is the text of the flag's zero value. Values of the caller's own kind count as
// zero when their text is empty, or "false" for a boolean.
bool IsZeroDefault(const Flag& f) {
  if (f.value->IsBoolFlag()) return f.def_value == "false" || f.def_value.empty();
  if (IsKind(f.value, "int")) return f.def_value == "0";
  return f.def_value.empty();
}

}  // namespace

// The first backquoted word names the argument: "write to `file` now" gives "file" and "write to
// file now". Without a closed pair the usage stays as it is and the name follows from the value's
// type.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  if (size_t i = usage.find('`'); i != std::string::npos) {
    if (size_t j = usage.find('`', i + 1); j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  // Kept for values of the caller's own kind that are not boolean.
  std::string name = "value";
  if (flag.value->IsBoolFlag()) {
    name = "";
  } else if (IsKind(flag.value, "string")) {
    name = "string";
  } else if (IsKind(flag.value, "int")) {
    name = "int";
  }
  return {name, usage};
}

FlagSet::FlagSet(std::string name) : FlagSet(std::move(name), std::cerr) {}

FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(&output) {}

void FlagSet::Define(std::unique_ptr<Value> value, std::string name, std::string usage) {
  if (formal_.count(name)) {
    // Two definitions of one name are a fault of the program, not of its user.
    std::string msg = name_.empty() ? fmt::format("flag redefined: {}", name)
                                    : fmt::format("{} flag redefined: {}", name_, name);
    *output_ << msg << '\n';
    // abort() does not flush streams, so the message could be lost without this.
    output_->flush();
    std::abort();
  }
  Entry e;
  e.value = std::move(value);
  // The default text is read from the variable now, so the definers must store the default before
  // calling Define. The flag's raw pointer stays right when the Entry moves, because the Value
  // itself is on the heap.
  e.flag = Flag{name, std::move(usage), e.value.get(), e.value->String()};
  formal_.emplace(std::move(name), std::move(e));
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  Define(std::move(value), std::move(name), std::move(usage));
}

void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  Define(std::make_unique<boolValue>(p), std::move(name), std::move(usage));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = std::move(value);
  Define(std::make_unique<stringValue>(p), std::move(name), std::move(usage));
}

void FlagSet::IntVar(int64_t* p, std::string name, int64_t value, std::string usage) {
  *p = value;
  Define(std::make_unique<intValue>(p), std::move(name), std::move(usage));
}

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  auto v = std::make_unique<ownedValue<bool, boolValue>>(value);
  // Taken before v is moved away; it stays valid while the set keeps the Value.
  bool* p = v->ptr();
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  auto v = std::make_unique<ownedValue<std::string, stringValue>>(std::move(value));
  std::string* p = v->ptr();
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}

int64_t* FlagSet::Int(std::string name, int64_t value, std::string usage) {
  auto v = std::make_unique<ownedValue<int64_t, intValue>>(value);
  int64_t* p = v->ptr();
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second.flag;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -{}", name);
  // On failure the flag is not recorded as set, though its variable may have changed: a bool
  // becomes false, an int 0.
  RETURN_IF_ERROR(it->second.value->Set(value));
  actual_[std::string(name)] = &it->second.flag;
  return {};
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : actual_) fn(*f);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, e] : formal_) fn(e.flag);
}

// An int flag "port" with usage "listen port" and default 8080 prints as "  -port int", then on
// the next line the indented "listen port (default 8080)".
void FlagSet::PrintDefaults() const {
  VisitAll([this](const Flag& f) {
    std::string b = "  -" + f.name;
    auto [type, usage] = UnquoteUsage(f);
    if (!type.empty()) {
      b += ' ';
      b += type;
    }
    // A one-letter boolean keeps its usage on the same line.
    if (b.size() <= 4) {
      b += '\t';
    } else {
      b += "\n    \t";
    }
    // Line breaks inside the usage get the same indent as its first line.
    for (char c : usage) {
      if (c == '\n') {
        b += "\n    \t";
      } else {
        b += c;
      }
    }
    if (!IsZeroDefault(f)) {
      // Strings are quoted so that spaces in a default can be seen.
      if (IsKind(f.value, "string")) {
        b += fmt::format(" (default {})", Quote(f.def_value));
      } else {
        b += fmt::format(" (default {})", f.def_value);
      }
    }
    b += '\n';
    *output_ << b;
  });
  output_->flush();
}

void FlagSet::Usage() const {
  // The caller's function replaces both the heading and the list of defaults.
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    *output_ << "Usage:\n";
  } else {
    *output_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

Error FlagSet::Fail(const std::string& msg) {
  *output_ << msg << '\n';
  Usage();
  output_->flush();
  return Error::New(msg);
}

// True means one flag was taken and parsing goes on. False means stop: with err empty the flags
// have ended, otherwise err says why.
bool FlagSet::ParseOne(Error& err) {
  if (args_.empty()) return false;
  // A copy, because the erase below destroys the front element while s and name are still needed.
  const std::string s = args_.front();
  // An empty argument, a lone "-" or a word without a dash ends the flags and stays in args_ as
  // positional.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses++;
    if (s.size() == 2) {  // "--" ends the flags
      // The "--" itself is dropped, so the arguments after it stay positional even if they begin
      // with a dash.
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses forms such as "---x" and "-=x". The argument is still in args_ at this point.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Fail("bad flag syntax: " + s);
    return false;
  }

  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first "=": "-n=a=b" gives name "n" and value "a=b", and "-n=" gives an empty
  // value that still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only if the program defined no flag of that name itself. The caller gets ErrHelp
    // after the usage is printed.
    if (name == "help" || name == "h") {
      Usage();
      output_->flush();
      err = ErrHelp;
      return false;
    }
    err = Fail("flag provided but not defined: -" + name);
    return false;
  }
  Value& v = *it->second.value;
  // A boolean takes a value only through "=". In "-v false", v becomes true and "false" is left as
  // the first positional argument.
  if (v.IsBoolFlag()) {
    if (has_value) {
      if (Error e = v.Set(value)) {
        err = Fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, e));
        return false;
      }
    } else if (Error e = v.Set("true")) {
      err = Fail(fmt::format("invalid boolean flag {}: {}", name, e));
      return false;
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" sets n to -5.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) {
      err = Fail("flag needs an argument: -" + name);
      return false;
    }
    if (Error e = v.Set(value)) {
      err = Fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, e));
      return false;
    }
  }
  // Reached only after Set succeeded, so Visit does not report a flag whose value was refused.
  actual_[name] = &it->second.flag;
  return true;
}

// A second call replaces args_, but variables and actual_ keep what earlier calls set. Flags
// before a failing one also stay set.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    Error err;
    if (ParseOne(err)) continue;
    return err;
  }
}

}  // namespace skiffgate::base::flag
