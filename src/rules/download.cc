// Download: rule lists over HTTPS with libcurl (GnuTLS back end). The transfer runs on the
// caller's thread through a multi handle, so that the context's cancellation can wake the poll
// and end the transfer at once rather than at libcurl's next progress tick.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/gotext.h"
#include "rules/rules.h"

namespace skiffgate::rules {

namespace {

using base::Error;

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reason phrases of the statuses a list server is likely to send, for HTTP/2 responses,
// which carry none.
std::string_view statusText(long code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct transfer {
  CURL* easy = nullptr;
  size_t limit = 0;
  std::string body;
  std::string status;  // "404 Not Found": the last status line's code and reason
  bool badStatus = false;
  bool tooLarge = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<transfer*>(arg);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n": everything after the protocol, line end dropped.
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
      rest.remove_suffix(1);
    }
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    t->status.assign(rest);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<transfer*>(arg);
  size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    t->badStatus = true;
    return 0;  // no use for the body of a refusal
  }
  if (len > t->limit - t->body.size()) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// What the context's hook needs to wake the transfer; cleared before the multi handle goes.
struct waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
  void Wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Clear() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

struct curlHandles {
  CURLU* url = nullptr;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool added = false;
  ~curlHandles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (url) curl_url_cleanup(url);
  }
};

// The https URL, parsed; false for anything else. The authority is checked here as well, since
// libcurl reads "https:///list" as the host "list".
bool httpsURL(CURLU* u, std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty() || authority.front() == ':') return false;

  std::string s(url);
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && scheme && host &&
            std::string_view(scheme) == "https" && host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  return ok;
}

Error downloadFailed(std::string_view what) {
  return base::Errorf("downloading the list: {}", what);
}

}  // namespace

base::Result<std::string> Download(const base::Context& ctx, const Client& client,
                                   std::string_view url, size_t limit) {
  initCurl();
  curlHandles h;
  h.url = curl_url();
  if (!h.url) return downloadFailed("out of memory");
  if (!httpsURL(h.url, url)) return Error::New(base::Quote(url) + ": an https URL");
  if (Error err = ctx.Err()) return base::Errorf("downloading the list: {}", err);

  h.easy = curl_easy_init();
  h.multi = curl_multi_init();
  if (!h.easy || !h.multi) return downloadFailed("out of memory");

  transfer t;
  t.easy = h.easy;
  t.limit = limit;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.easy, CURLOPT_CURLU, h.url);
  // https only, also where a redirect leads.
  curl_easy_setopt(h.easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h.easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h.easy, CURLOPT_USERAGENT, "skiffgate");
  curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h.easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &t);
  if (!client.CAFile.empty()) {
    curl_easy_setopt(h.easy, CURLOPT_CAINFO, client.CAFile.c_str());
    curl_easy_setopt(h.easy, CURLOPT_CAPATH, nullptr);
  }
  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) return downloadFailed("out of memory");
  h.added = true;

  auto wake = std::make_shared<waker>();
  wake->multi = h.multi;
  base::StopFunc stop = base::AfterFunc(ctx, [wake] { wake->Wake(); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  Error multiErr;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) {
      multiErr = downloadFailed(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(h.multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    }
    if (finished || ctx.Err()) break;
    mc = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      multiErr = downloadFailed(curl_multi_strerror(mc));
      break;
    }
  }
  stop();
  wake->Clear();

  if (!finished) {
    if (Error err = ctx.Err()) return base::Errorf("downloading the list: {}", err);
    return multiErr;
  }
  long code = 0;
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &code);
  if (t.badStatus || (result == CURLE_OK && code != 200)) {
    std::string status = t.status;
    if (status.find(' ') == std::string::npos) {
      // HTTP/2 sends no reason phrase.
      std::string_view text = statusText(code);
      status = text.empty() ? std::to_string(code) : fmt::format("{} {}", code, text);
    }
    return downloadFailed(status);
  }
  if (t.tooLarge) return base::Errorf("the list is larger than {} bytes", limit);
  if (result != CURLE_OK) {
    return downloadFailed(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result));
  }
  return std::move(t.body);
}

}  // namespace skiffgate::rules
