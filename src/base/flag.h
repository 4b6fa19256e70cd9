#pragma once
// Command-line flags parsed the way Go's flag package parses them (with ContinueOnError), with
// its messages and its usage listing byte for byte:
//   -flag, --flag          a boolean flag set to true
//   -flag=value            any flag; for a boolean, value is 1 0 t f T F true false TRUE FALSE
//                          True False
//   -flag value            a non-boolean flag
//   --                     ends the flags
// Parsing stops at the first argument that is not a flag ("-" alone is not one). -h and -help
// print the usage and return ErrHelp unless a flag of that name is defined. Every parse error is
// written to the output as one line followed by the usage, and returned.
//
// A FlagSet is used from one thread. Definitions are the program's own: defining a name twice
// aborts.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skiffgate::base::flag {

// Returned by Parse for -h or -help when no such flag is defined.
inline const Error ErrHelp = NewSentinel("flag: help requested");

// The value behind a flag.
class Value {
 public:
  virtual ~Value() = default;
  // The current value as text (the default's text is taken from it at definition).
  virtual std::string String() const = 0;
  // Sets the value from its text; the error's text appears in the parse error message.
  virtual Error Set(std::string_view text) = 0;
  // A boolean flag takes no separate argument: -flag means -flag=true.
  virtual bool IsBoolFlag() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  Value* value = nullptr;  // owned by the FlagSet
  std::string def_value;   // the default as text
};

class FlagSet {
 public:
  // Messages and usage go to `output` (std::cerr by default), which must outlive the set.
  explicit FlagSet(std::string name);
  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }
  std::ostream& output() const { return *output_; }
  void SetOutput(std::ostream& output) { output_ = &output; }

  // Flags bound to the caller's variable, which must outlive the set; it is set to `value` now.
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  void IntVar(int64_t* p, std::string name, int64_t value, std::string usage);
  // Flags whose variable the set owns; the pointer lives as long as the set.
  bool* Bool(std::string name, bool value, std::string usage);
  std::string* String(std::string name, std::string value, std::string usage);
  int64_t* Int(std::string name, int64_t value, std::string usage);
  // A flag with a value of the caller's own kind.
  void Var(std::unique_ptr<Value> value, std::string name, std::string usage);

  // Parses args (without the program name). On error the message and the usage are already
  // written to the output.
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Sets a flag as if it had been given on the command line ("no such flag -%v" otherwise).
  Error Set(std::string_view name, std::string_view value);
  // The flag of this name, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // The flags given on the command line (or through Set), in lexical order of name.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Every flag, in lexical order of name.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Writes the listing of every flag: "  -name type", then the usage on the same line after a tab
  // for a one-letter boolean, else on the next line after four blanks and a tab, and
  // " (default ...)" for a default that is not the zero value. A back-quoted word in the usage
  // names the type ("the `dir` to watch" lists "-flag dir").
  void PrintDefaults() const;

  // Called for -h, -help and after every parse error. The default writes "Usage of <name>:" and
  // PrintDefaults. A custom one writes to output() itself.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

 private:
  struct Entry {
    Flag flag;
    std::unique_ptr<Value> value;
  };
  void Define(std::unique_ptr<Value> value, std::string name, std::string usage);
  // One argument; returns true when a flag was consumed, false at the end of the flags or on
  // error (then err is set).
  bool ParseOne(Error& err);
  Error Fail(const std::string& msg);
  void Usage() const;

  std::string name_;
  std::ostream* output_;
  std::function<void()> usage_;
  std::map<std::string, Entry, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// The usage text and its type name as Go's UnquoteUsage gives them: a back-quoted word names the
// type (the quotes are dropped from the usage); else "string", "int", or nothing for a boolean,
// and "value" for other kinds.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

}  // namespace skiffgate::base::flag
