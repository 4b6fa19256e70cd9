#include "base/url.h"

#include "base/gotext.h"

namespace skiffgate::base {

namespace {

// Which part of a URL a text belongs to: the parts allow different characters unescaped.
enum class Encoding {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A character that is no hex digit gives 0, the same as "0", so the text must have passed isHex
// first.
uint8_t unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

// Whether byte c must be percent-encoded in the given part (RFC 3986, with Go's choices).
bool shouldEscape(unsigned char c, Encoding mode) {
  // Bytes from 0x80 up match nothing here or below and end at the last return, so each byte of a
  // UTF-8 character is escaped by itself.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;

  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    // Sub-delims may appear in a reg-name; ":" and "[]" belong to host:port and IPv6 literals;
    // "<", ">" and '"' are let through because a host cannot percent-encode ASCII anyway.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }

  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Encoding::kPath:
          // The path is handled as a whole, so only "?" would change its meaning.
          return c == '?';
        // Unlike in a whole path, "/" is data here: "a/b" must become "a%2Fb" or it would read as
        // two segments.
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          // ":" separates the password, "@" ends the user information.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          // Reserved bytes would otherwise split the query: "a&b=c" as one value becomes
          // "a%26b%3Dc".
          return true;
        case Encoding::kFragment:
          return false;
        // Only host and zone get here, with "/", "?" or "@"; they go on to be escaped.
        default:
          break;
      }
      break;
    default:
      break;
  }

  // A path does not share this exception: "/a!b" has the default escaping "/a%21b", so setPath
  // keeps the written form in RawPath.
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and c >> 4 would index outside
    // kUpperHex.
    unsigned char c = static_cast<unsigned char>(ch);
    // A real "+" becomes "%2B" in this mode, so the two stay apart when decoded.
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

Error escapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }

// Works in two passes: the first validates and counts, so the second can read two digits after
// each "%" without bounds checks. A failure returns no partial text.
Result<std::string> unescape(std::string_view s, Encoding mode) {
  // First check that every escape is well formed and allowed here.
  size_t n = 0;
  bool hasPlus = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      ++n;
      // i + 2 is the index of the second digit, so a cut-off escape fails here; substr stops at
      // the end of the text, and "ab%4" is reported as "%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return escapeError(s.substr(i, 3));
      }
      std::string_view esc = s.substr(i, 3);
      // A host may percent-encode only non-ASCII bytes, and "%25" introduces an IPv6 zone.
      if (mode == Encoding::kHost && unhex(s[i + 1]) < 8 && esc != "%25") {
        // A first digit below 8 means a byte under 0x80: "%41" is refused, "%C3" passes.
        return escapeError(esc);
      }
      // A zone may escape only what it could also hold as it is (and the space Windows uses).
      if (mode == Encoding::kZone) {
        // The decoded byte is judged by the host's rules: "%3A" passes because a host may hold
        // ":", "%2F" does not.
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && shouldEscape(v, Encoding::kHost)) {
          return escapeError(esc);
        }
      }
      i += 3;
    } else if (c == '+') {
      hasPlus = mode == Encoding::kQueryComponent;
      ++i;
    } else {
      unsigned char b = static_cast<unsigned char>(c);
      // Raw bytes from 0x80 up pass, although shouldEscape would have them escaped; a space or a
      // "/" is an error.
      if ((mode == Encoding::kHost || mode == Encoding::kZone) && b < 0x80 &&
          shouldEscape(b, mode)) {
        return Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  if (n == 0 && !hasPlus) return std::string(s);

  std::string out;
  // Each escape shrinks from three bytes to one: "a%20b" has 5 bytes and needs 3.
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // Skips the two digits; the loop itself steps over the "%". Decoded bytes are not scanned
      // again, so "%2541" gives "%41" and not "A".
      i += 2;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Whether s is a text that unescaping accepts and that needs no further escaping.
bool validEncoded(std::string_view s, Encoding mode) {
  // Looks at single characters only. The digits after a "%" are left to unescape, which
  // EscapedPath and EscapedFragment call next.
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@':
      case '[': case ']':  // not in RFC 3986, but left alone by browsers
      case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" has nothing to check and is accepted, as in "host:". The number's range is not
  // looked at.
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error invalidPort(std::string_view colonPort) {
  return Error::New("invalid port " + Quote(colonPort) + " after host");
}

// The scheme before the first ":", if the text starts with one; the rest after it.
Error getScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  scheme.clear();
  // The returns that find no scheme leave rest as the whole text.
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter. "1a:b" therefore has none, and parse then refuses it
      // for the colon in its first segment.
      if (i == 0) return Error();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return Error();
    }
    // Not a scheme character: there is no scheme.
    return Error();
  }
  return Error();
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IP literal (RFC 3986), maybe with a zone (RFC 6874): "[fe80::1%25en0]:80".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
    // "%25" starts the zone, which may use escapes the rest of the host may not.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // For "[fe80::1%25en0]:80" the three pieces are "[fe80::1", "%25en0" and "]:80", which join
      // to "[fe80::1%en0]:80". The port stays in the result; Hostname and Port split it off later.
      ASSIGN_OR_RETURN(std::string host1, unescape(host.substr(0, zone), Encoding::kHost));
      ASSIGN_OR_RETURN(std::string host2,
                       unescape(host.substr(zone, close - zone), Encoding::kZone));
      ASSIGN_OR_RETURN(std::string host3, unescape(host.substr(close), Encoding::kHost));
      return host1 + host2 + host3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
  }
  return unescape(host, Encoding::kHost);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error parseAuthority(std::string_view authority, URL& u) {
  // The last "@" divides, so "a@b@host" gives the user "a@b" and the host "host".
  size_t at = authority.rfind('@');
  std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // The host comes first, so its error is the one reported when the user information is bad too.
  ASSIGN_OR_RETURN(u.Host, parseHost(hostPart));
  if (at == std::string_view::npos) return Error();

  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  // Splitting comes before unescaping, so a "%3A" in the name does not end it. The first ":"
  // counts: "me:a:b" has the password "a:b", and "me:" has an empty one that is set.
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    ASSIGN_OR_RETURN(std::string name, unescape(userinfo, Encoding::kUserPassword));
    u.User = Userinfo::User(std::move(name));
  } else {
    ASSIGN_OR_RETURN(std::string name,
                     unescape(userinfo.substr(0, colon), Encoding::kUserPassword));
    ASSIGN_OR_RETURN(std::string password,
                     unescape(userinfo.substr(colon + 1), Encoding::kUserPassword));
    u.User = Userinfo::UserPassword(std::move(name), std::move(password));
  }
  return Error();
}

// Sets Path and, when the text is not the default escaping of the path, RawPath.
Error setPath(URL& u, std::string_view p) {
  ASSIGN_OR_RETURN(u.Path, unescape(p, Encoding::kPath));
  // "/a%20b" escapes back to itself and needs no RawPath. "/a%2Fb" decodes to "/a/b", which would
  // come back with a plain slash, so the written text is kept.
  if (escape(u.Path, Encoding::kPath) == p) {
    u.RawPath.clear();
  } else {
    u.RawPath = std::string(p);
  }
  return Error();
}

Error setFragment(URL& u, std::string_view f) {
  ASSIGN_OR_RETURN(u.Fragment, unescape(f, Encoding::kFragment));
  // Even the case of the hex digits counts: "%c3%a9" would come back as "%C3%A9", so it is kept as
  // written.
  if (escape(u.Fragment, Encoding::kFragment) == f) {
    u.RawFragment.clear();
  } else {
    u.RawFragment = std::string(f);
  }
  return Error();
}

// Expects the fragment to be cut off already; a "#" has no special meaning here.
Result<URL> parse(std::string_view raw) {
  for (char c : raw) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < ' ' || b == 0x7f) return Error::New("net/url: invalid control character in URL");
  }
  URL u;
  // The "*" is the target of an HTTP OPTIONS request for the whole server.
  if (raw == "*") {
    u.Path = "*";
    return u;
  }

  std::string_view rest;
  RETURN_IF_ERROR(getScheme(raw, u.Scheme, rest));
  for (char& c : u.Scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      u.Opaque = std::string(rest);
      // Path and Host stay empty: "mailto:a@b" sets only Scheme and Opaque.
      return u;
    }
    // A relative path whose first segment has a colon would read as a scheme
    // ("cache_object:foo/bar").
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }

  bool hasAuthority = rest.substr(0, 2) == "//";
  if (hasAuthority && (!u.Scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    RETURN_IF_ERROR(parseAuthority(authority, u));
  } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.OmitHost = true;  // "scheme:/path" has no authority at all
  }

  RETURN_IF_ERROR(setPath(u, rest));
  return u;
}

// Go's splitHostPort for Hostname and Port: a trailing ":digits" is the port.
std::pair<std::string, std::string> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  size_t colon = host.rfind(':');
  // In "[::1]" the text after the last colon is "1]", which is no port, so only the brackets come
  // off. "[::1]:80" gives "::1" and "80".
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

}  // namespace

std::string Userinfo::String() const {
  // Name and password are escaped separately, so a ":" inside the name becomes "%3A" and the
  // joining ":" stays the first.
  std::string s = escape(username_, Encoding::kUserPassword);
  if (password_set_) s += ":" + escape(password_, Encoding::kUserPassword);
  return s;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    std::string path = EscapedPath();
    bool authority = false;
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) {
          out += "//";
          authority = true;
        }
        if (User) {
          out += User->String();
          out += '@';
        }
        if (!Host.empty()) out += escape(Host, Encoding::kHost);
      }
    }
    // A path that starts with "//" where no authority is written ("https:/%2fh", "/%2fh" with a
    // byte that keeps the path from being written as it came) would read back as a host: its
    // second slash is written escaped, which reads back as the same path.
    if (!authority && path.size() >= 2 && path[0] == '/' && path[1] == '/') {
      path = "/%2F" + path.substr(2);
    }
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    if (out.empty()) {
      // A first segment with a colon would read as a scheme: "./this:that" (RFC 3986 4.2).
      std::string_view p = path;
      if (p.substr(0, p.find('/')).find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Redacted() const {
  if (!User || !User->PasswordSet()) return String();
  // The copy leaves this URL's password in place. A password that is set but empty is masked as
  // well.
  URL r = *this;
  r.User = Userinfo::UserPassword(User->Username(), "xxxxx");
  return r.String();
}

std::string URL::Hostname() const { return splitHostPort(Host).first; }

std::string URL::Port() const { return splitHostPort(Host).second; }

std::string URL::EscapedPath() const {
  // When a caller changes Path and leaves RawPath alone, the old text no longer decodes to Path
  // and is ignored. RawPath "/a%2Fb" is used with Path "/a/b", but not with "/c".
  if (!RawPath.empty() && validEncoded(RawPath, Encoding::kPath)) {
    Result<std::string> p = unescape(RawPath, Encoding::kPath);
    if (p.ok() && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return escape(Path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && validEncoded(RawFragment, Encoding::kFragment)) {
    Result<std::string> f = unescape(RawFragment, Encoding::kFragment);
    if (f.ok() && *f == Fragment) return RawFragment;
  }
  // "*" needs no special case as in EscapedPath, because a fragment leaves it unescaped.
  return escape(Fragment, Encoding::kFragment);
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.rfind("//", 0) == 0) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  // Without a "#", hash is npos and substr takes the whole text.
  std::string_view u = raw.substr(0, hash);
  Result<URL> url = parse(u);
  if (!url.ok()) return Error::Wrap("parse " + Quote(u) + ": " + url.error().text(), url.error());
  if (hash == std::string_view::npos) return url;
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return url;
  if (Error err = setFragment(*url, frag)) {
    return Error::Wrap("parse " + Quote(raw) + ": " + err.text(), err);
  }
  return url;
}

// A space becomes "%20" and a "+" stays as it is, unlike in QueryEscape.
std::string PathEscape(std::string_view s) { return escape(s, Encoding::kPathSegment); }

Result<std::string> PathUnescape(std::string_view s) {
  return unescape(s, Encoding::kPathSegment);
}

std::string QueryEscape(std::string_view s) { return escape(s, Encoding::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, Encoding::kQueryComponent);
}

}  // namespace skiffgate::base
