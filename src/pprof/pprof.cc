/*
 * Serves diagnostics of the running process over HTTP on a loopback address. Start has Check
 * refuse other addresses, installs the routes through Handler, binds in the caller's thread so
 * that failures can be returned, and only then moves the accept loop to a thread. Each route
 * function fills in one response and keeps nothing between requests, except that CPU profiles
 * share one process-wide lock. The server and its thread are owned jointly by the loop and the
 * close function handed back.
 */
#include "pprof/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "base/gotext.h"
#include "base/net.h"
#include "base/netip.h"

#if SKIFF_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

namespace skiffgate::pprof {

namespace {

using base::Errorf;
using base::Quote;

// Reads to the end of the stream instead of asking for a size, which matters for /proc files, as
// they report size 0. A file that cannot be opened gives an empty string, the same as an empty
// file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Index(const httplib::Request& req, httplib::Response& res) {
  // The route pattern guarantees the prefix, so substr never starts beyond the end of the path.
  std::string name = req.path.substr(std::string_view("/debug/pprof/").size());
  if (!name.empty()) {
    res.status = 404;
    res.set_content("Unknown profile\n", "text/plain; charset=utf-8");
    return;
  }
  res.set_content(
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "/debug/pprof/<br>\n<br>\nProfile Descriptions:\n<ul>\n"
      "<li><a href=\"cmdline\">cmdline</a>: The command line invocation of the current program</li>\n"
      "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile. You can specify the duration "
      "in the seconds GET parameter.</li>\n"
      "<li><a href=\"symbol\">symbol</a>: Maps program addresses to function names.</li>\n"
      "<li><a href=\"trace\">trace</a>: Execution traces are not available in this program.</li>\n"
      "</ul>\n</body></html>\n",
      "text/html; charset=utf-8");
}

void Cmdline(const httplib::Request&, httplib::Response& res) {
  std::string args = ReadAll("/proc/self/cmdline");
  // The kernel ends every argument with a NUL. The last one is dropped and the others stay as
  // separators.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  res.set_content(args, "text/plain; charset=utf-8");
}

void Profile(const httplib::Request& req, httplib::Response& res) {
  long seconds = 30;
  if (req.has_param("seconds")) {
    // Without the parameter the default of 30 stands. Zero, or text that ParseUint rejects, is
    // answered before the profiler is touched.
    auto v = base::ParseUint(req.get_param_value("seconds"), 32);
    if (!v.ok() || *v == 0) {
      res.status = 400;
      res.set_content("bad seconds\n", "text/plain; charset=utf-8");
      return;
    }
    seconds = static_cast<long>(*v);
  }
#if SKIFF_HAVE_PROFILER
  // One profile at a time: the profiler is process-wide.
  static std::mutex mu;
  // Trying instead of waiting answers a second request at once, rather than after the first one's
  // whole sleep. The lock is held until the function returns, so it also covers reading the
  // result.
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n",
                    "text/plain; charset=utf-8");
    return;
  }
  char path[] = "/tmp/skiffgate-cpu.XXXXXX";
  // mkstemp writes the chosen name into path, which is why that is a char array and not a literal.
  // Only the name is needed afterwards, as ProfilerStart opens the file itself.
  int fd = mkstemp(path);
  if (fd < 0) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: " + base::ErrnoText(errno) + "\n", "text/plain");
    return;
  }
  ::close(fd);
  if (!ProfilerStart(path)) {
    ::unlink(path);
    res.status = 500;
    res.set_content("Could not enable CPU profiling\n", "text/plain; charset=utf-8");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Has to come before ReadAll, because stopping is what flushes the remaining samples to the
  // file.
  ProfilerStop();
  std::string data = ReadAll(path);
  ::unlink(path);
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(data, "application/octet-stream");
#else
  (void)seconds;
  res.status = 501;
  res.set_content("CPU profiles are not available in this build\n", "text/plain; charset=utf-8");
#endif
}

// The symbol for one address, as "0x<addr> <name>", or empty when unknown.
std::string Lookup(uintptr_t addr) {
  Dl_info info{};
  // dladdr can succeed with a null name when the address lies in a loaded object but no symbol
  // matches. It knows dynamic symbols only, and an address inside a function resolves to that
  // function.
  if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  // Fails with a nonzero status for names that are not mangled C++, such as C functions; the raw
  // name is used then. The buffer comes from malloc and belongs to the caller, and free accepts
  // the null of the failed case.
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : info.dli_sname;
  std::free(demangled);
  return fmt::format("{:#x} {}", addr, name);
}

void Symbol(const httplib::Request& req, httplib::Response& res) {
  // GET says the lookup works; POST (or GET with a query) names addresses joined by "+".
  std::string query = req.method == "POST" ? req.body : "";
  if (query.empty()) {
    auto q = req.target.find('?');
    // Taken from the raw target because parameter parsing turns "+" into a space and would lose
    // the separators.
    if (q != std::string::npos) query = req.target.substr(q + 1);
  }
  // A fixed line saying that lookup is available; it stays 1 however many addresses resolve.
  std::string out = "num_symbols: 1\n";
  size_t pos = 0;
  while (pos < query.size()) {
    size_t end = query.find('+', pos);
    std::string word = query.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Moves on before the word is parsed, so skipping a bad word cannot stall the loop. For
    // "0x10+0x20", end is 4 and pos becomes 5; the second word runs to the end and finishes the
    // loop.
    pos = end == std::string::npos ? query.size() : end + 1;
    auto v = base::ParseUint(word, 64);
    if (!v.ok()) continue;
    std::string line = Lookup(static_cast<uintptr_t>(*v));
    if (!line.empty()) out += line + "\n";
  }
  res.set_content(out, "text/plain; charset=utf-8");
}

void Trace(const httplib::Request&, httplib::Response& res) {
  res.status = 501;
  res.set_content("execution traces are not available in this program\n", "text/plain; charset=utf-8");
}

}  // namespace

base::Error Check(std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp.ok()) return Errorf("pprof address {}: {}", Quote(address), hp.error());
  const std::string& host = hp->host;
  // The name is compared exactly and nothing is resolved, so any other host must be a literal
  // address.
  if (host == "localhost") return base::Error();
  auto addr = base::ParseAddr(host);
  if (addr.ok() && addr->Unmap().IsLoopback()) return base::Error();
  return Errorf("pprof address {}: not a loopback address", Quote(address));
}

void Handler(httplib::Server& s) {
  s.Get("/debug/pprof/cmdline", Cmdline);
  s.Get("/debug/pprof/profile", Profile);
  s.Get("/debug/pprof/symbol", Symbol);
  s.Post("/debug/pprof/symbol", Symbol);
  s.Get("/debug/pprof/trace", Trace);
  // Must stay last: patterns are tried in the order they were added, and this one matches the
  // paths above too.
  s.Get("/debug/pprof/.*", Index);
  s.set_read_timeout(std::chrono::seconds(10));
  // The library's default also sets SO_REUSEPORT, which would let a second server share the
  // port silently; an address in use must be an error.
  s.set_socket_options([](int sock) {
    // Lets a restart bind while connections of the previous run are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
}

base::Result<Server> Start(std::string_view address) {
  RETURN_IF_ERROR(Check(address));
  auto hp = base::SplitHostPort(address);
  std::string host = hp->host == "localhost" ? "127.0.0.1" : hp->host;
  auto port = base::ParseUint(hp->port, 16);
  if (!port.ok()) return Errorf("pprof: listen tcp {}: unknown port", address);

  auto srv = std::make_shared<httplib::Server>();
  Handler(*srv);
  // A value left by an earlier call would otherwise be reported as the reason. If binding fails
  // without setting errno, EADDRNOTAVAIL stands in.
  errno = 0;
  int bound = *port == 0 ? srv->bind_to_any_port(host) : (srv->bind_to_port(host, int(*port)) ? int(*port) : -1);
  if (bound < 0) {
    int err = errno ? errno : EADDRNOTAVAIL;
    return Errorf("pprof: {}", base::ErrnoError(fmt::format("listen tcp {}: bind", address), err));
  }
  auto task = std::make_shared<std::thread>([srv] { srv->listen_after_bind(); });
  // stop() before the loop has started would be lost, leaving close() waiting forever.
  for (int i = 0; i < 5000 && !srv->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Server out;
  out.address = base::JoinHostPort(host, std::to_string(bound));
  // Has to be called before its last copy is gone, since destroying a joinable std::thread
  // terminates the process. A second call finds nothing left to join.
  out.close = [srv, task] {
    srv->stop();
    if (task->joinable()) task->join();
  };
  return out;
}

}  // namespace skiffgate::pprof
