#pragma once
// URLs as Go's net/url reads and writes them: ParseURL splits a text into a URL record with the
// same fields, the same unescaping and the same error texts as url.Parse; String, EscapedPath,
// Hostname and Port give what Go gives. Rules about which URLs a caller accepts (a server URL,
// say) belong to the caller; this is the faithful parser they are built on. Plain values;
// thread-safe to share.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace skiffgate::base {

// The user information of a URL: a name and, when the text had a ":", a password (which may be
// empty). Both are held unescaped.
class Userinfo {
 public:
  static Userinfo User(std::string username) { return Userinfo(std::move(username), "", false); }
  static Userinfo UserPassword(std::string username, std::string password) {
    return Userinfo(std::move(username), std::move(password), true);
  }

  const std::string& Username() const { return username_; }
  const std::string& Password() const { return password_; }
  bool PasswordSet() const { return password_set_; }
  // "name" or "name:password", escaped for the URL.
  std::string String() const;

  bool operator==(const Userinfo&) const = default;

 private:
  Userinfo(std::string u, std::string p, bool set)
      : username_(std::move(u)), password_(std::move(p)), password_set_(set) {}
  std::string username_;
  std::string password_;
  bool password_set_ = false;
};

// [scheme:][//[userinfo@]host][/]path[?query][#fragment], or scheme:opaque[?query][#fragment].
struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // the text after "scheme:" when it does not start with "/"
  std::optional<Userinfo> User;
  std::string Host;         // "host" or "host:port", unescaped; IPv6 literals keep their brackets
  std::string Path;         // unescaped
  std::string RawPath;      // the path as written, when that differs from Path's default escaping
  bool OmitHost = false;    // "scheme:/path": no "//" and no host
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string RawQuery;     // as written, without the "?"
  std::string Fragment;     // unescaped, without the "#"
  std::string RawFragment;  // the fragment as written, when that differs from its default escaping

  // The URL's text, as Go's URL.String assembles it.
  std::string String() const;
  // String with the password, if any, replaced by "xxxxx": the form for logs and messages.
  std::string Redacted() const;
  // The host without the port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port after the last ":" of the host when it is all digits (maybe empty), else empty.
  std::string Port() const;
  // The path in its escaped form: RawPath when it is a valid escaping of Path, else Path escaped.
  std::string EscapedPath() const;
  // The fragment in its escaped form, the same way.
  std::string EscapedFragment() const;
  // What goes into an HTTP request line: the escaped path ("/" when empty) or the opaque part,
  // with the query.
  std::string RequestURI() const;

  bool operator==(const URL&) const = default;
};

// Go's url.Parse. Errors read `parse "http://[::1": missing ']' in host`, naming the text without
// its fragment unless the fragment was at fault.
Result<URL> ParseURL(std::string_view raw);

// Go's url.PathEscape and url.PathUnescape: one path segment ("/" is escaped).
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
// Go's url.QueryEscape and url.QueryUnescape: a query component, with "+" for a space.
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace skiffgate::base
