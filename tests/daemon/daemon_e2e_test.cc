// The daemon as it ships: `skiffgate -daemon` in a client network namespace, driven through its
// control socket by skiffgatectl and by raw JSON lines, with tunnels really connecting to
// skiffgate-testserver in a server namespace (its echo answerer replies to pings through the
// tunnel).
//
//   skdmn-cli: skiffgate -daemon, 10.203.9.2 ---- veth ---- 10.203.9.1 skdmn-srv: testserver
//
// Each daemon runs in a mount namespace of its own in which a temporary directory stands in for
// /var/lib, so the daemon-wanted marker it writes there can be checked without touching the
// machine's. Needs root, ip(8), setpriv(1) and /dev/net/tun; skips without them.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr char kSrv[] = "skdmn-srv";
constexpr char kCli[] = "skdmn-cli";
// The same address is also spelled out in the setup command that assigns it to skdmn-s and in the
// URL check of ConfigurationsThroughCtl, so a change here has to be made there too.
constexpr char kServerIP[] = "10.203.9.1";
// The test server is told to route this network, so it must appear as the one entry of the
// status's routes; kDemoHost has to lie inside it for Ping to go through the tunnel.
constexpr char kDemoNet[] = "10.203.10.0/24";
constexpr char kDemoHost[] = "10.203.10.1";
// The refusal byte for byte, line feed included. It carries no id member, unlike the answers to
// requests that are served.
constexpr char kDenied[] =
    R"({"error":{"code":"denied","message":"not allowed to control the skiffgate daemon"}})"
    "\n";

// The code stays -1 until sh fills it in; a death by signal becomes 128 plus the signal's number,
// as a shell reports it.
struct Out {
  int code = -1;
  std::string out, err;
};

// Yields an empty string for a file that cannot be opened, so it can be used in failure messages
// even when no log was written.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stream is closed on return, so a command started right afterwards reads the complete text.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// Quotes for the shell: inside single quotes only the quote itself is special, so it closes the
// string, adds an escaped quote and reopens it. For example it's becomes 'it'\''s'.
std::string quoteArg(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command; standard output and error apart.
Out sh(const std::string& cmd, const std::string& stdinText = "") {
  // The process id and this counter together keep the three scratch files of one call apart from
  // those of other calls and of other test processes.
  static int n = 0;
  fs::path base = fs::temp_directory_path() / ("skdmn-sh-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(n++));
  // Standard input is a file even when the text is empty, so a command that reads it gets end of
  // file instead of waiting on the terminal.
  writeFile(base.string() + ".in", stdinText);
  // The parentheses make the redirections cover a whole list of commands; without them, in "a; b",
  // only b would be captured.
  std::string full = "(" + cmd + ") <" + base.string() + ".in >" + base.string() + ".out 2>" +
                     base.string() + ".err";
  Out o;
  int st = std::system(full.c_str());
  o.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  o.out = readFile(base.string() + ".out");
  o.err = readFile(base.string() + ".err");
  for (const char* ext : {".in", ".out", ".err"}) fs::remove(base.string() + ext);
  return o;
}

// Waits until pred holds, up to limit.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit right when the wall clock is changed during the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts, and pred runs at least once even with a limit of zero.
  return pred();
}

// A connection with raw lines.
class Line {
 public:
  // A failed connect is only recorded in ok_, not reported as a test failure, because StartDaemon
  // creates such objects repeatedly to probe whether the socket is up yet.
  explicit Line(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Receiving gives up after five seconds, so a daemon that does not answer fails the test
    // instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Line() { ::close(fd_); }
  bool ok() const { return ok_; }

  bool Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // The daemon may close the connection while a line is still being sent; MSG_NOSIGNAL turns
      // that into an error return, where SIGPIPE would kill the whole test process. A send may
      // also take only part of a long line, hence the loop.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += n;
    }
    return true;
  }
  // The next line with its line feed; "" at the end of the stream (or on a timeout).
  std::string Read() {
    for (;;) {
      // One recv can bring several lines or only a piece of one. What follows the first line feed
      // stays in buf_ for the next call, and an unfinished piece waits there for its rest.
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return l;
      }
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return "";
      buf_.append(b, n);
    }
  }
  // Sends one request and reads one answer. Without an answer the result is null, and with an
  // answer that is not JSON it is a discarded value; parsing does not throw. Neither is an object,
  // so is_object() tells both from a real answer.
  json Call(const std::string& line) {
    if (!Send(line + "\n")) return json();
    std::string r = Read();
    return r.empty() ? json() : json::parse(r, nullptr, false);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// The namespaces, the test server and the configuration text are made once and shared by the
// suite; the directory, the sockets and the daemon belong to a single test. A test calls
// StartDaemon itself, and may do so again once WaitExit has collected the previous daemon.
class DaemonE2E : public ::testing::Test {
 protected:
  // Problems here are stored in skip_ instead of being reported, and SetUp then skips each test
  // with that reason. The steps build on each other: the server needs the namespace and the
  // password file, and conf_ needs the certificate the server writes.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root";
      return;
    }
    if (sh("command -v ip && command -v setpriv && test -c /dev/net/tun").code != 0) {
      skip_ = "needs ip, setpriv and /dev/net/tun";
      return;
    }
    work_ = fs::temp_directory_path() / ("skdmn-" + std::to_string(::getpid()));
    fs::create_directories(work_);
    // Others may pass through (the unprivileged peer reaches its socket here); files that hold
    // secrets are 0600.
    fs::permissions(work_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    // The namespace names are fixed, so leftovers of a run that was cut short would make "ip netns
    // add" fail.
    teardownNet();
    std::string ns = std::string(kCli), srv = std::string(kSrv);
    // With set -e the subshell stops at the first command that fails, so the exit code covers the
    // entire list and standard error holds that command's message. The veth pair is created with
    // one end in each namespace.
    Out o = sh("set -e; ip netns add " + srv + "; ip netns add " + ns +
               "; ip -n " + ns + " link add skdmn-c type veth peer name skdmn-s netns " + srv +
               "; ip -n " + ns + " link set lo up; ip -n " + ns +
               " addr add 10.203.9.2/24 dev skdmn-c; ip -n " + ns + " link set skdmn-c up" +
               // The engine wants a default route; this one leads nowhere.
               "; ip -n " + ns + " route add default via 10.203.9.254 dev skdmn-c" +
               "; ip -n " + srv + " link set lo up; ip -n " + srv +
               " addr add 10.203.9.1/24 dev skdmn-s; ip -n " + srv + " link set skdmn-s up");
    if (o.code != 0) {
      skip_ = "network namespaces: " + o.err;
      return;
    }
    // Must match the Password line in conf_, apart from the line feed.
    writeFile(work_ / "password", "e2e-secret\n");
    fs::permissions(work_ / "password", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    // "ip netns exec" replaces itself with the command it runs, so this process id is the server's
    // own and TearDownTestSuite can signal it directly.
    serverPid_ = ::fork();
    if (serverPid_ == 0) {
      int log = ::open((work_ / "testserver.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 2);
      std::string cert = (work_ / "server.pem").string(), pw = (work_ / "password").string();
      std::string listen = std::string(kServerIP) + ":4433";
      ::execlp("ip", "ip", "netns", "exec", kSrv, TESTSERVER_BIN, "-listen", listen.c_str(),
               "-hostname", kServerIP, "-user", "e2e", "-password-file", pw.c_str(), "-cert-out",
               cert.c_str(), "-address", "10.88.0.2/32", "-route", kDemoNet, nullptr);
      ::_exit(127);
    }
    // The file may exist for a moment before its content is written, so its size is checked as
    // well.
    if (!eventually([] { return fs::exists(work_ / "server.pem") && fs::file_size(work_ / "server.pem") > 0; })) {
      skip_ = "the test server did not start: " + readFile(work_ / "testserver.log");
      return;
    }
    // The certificate inline: the PEM body is the DER in base64.
    std::istringstream pem(readFile(work_ / "server.pem"));
    // CAData takes one line, so the base64 lines are joined and the BEGIN and END lines, which
    // start with five dashes, are dropped.
    std::string line, der;
    while (std::getline(pem, line)) {
      if (line.rfind("-----", 0) != 0) der += line;
    }
    // Each test gets this text as its home.conf; ErrorCodesOverTheSocket also sends it directly as
    // the text of a put.
    conf_ = "[Interface]\nDNS = off\n\n[Server]\nURL = https://" + std::string(kServerIP) +
            ":4433\nClient = e2e\nPassword = e2e-secret\nCAData = " + der + "\n";
  }

  // The commands are joined with a semicolon so the second runs even if the first fails, and the
  // result is ignored because the namespaces may not exist. Deleting a namespace also removes the
  // veth pair.
  static void teardownNet() {
    sh(std::string("ip netns del ") + kCli + "; ip netns del " + kSrv);
  }

  // Also runs when the setup returned early, so each step has to cope with what was not created:
  // serverPid_ is then still -1 and work_ may be empty. The server is stopped first because a
  // process inside a namespace keeps it alive after its name is deleted.
  static void TearDownTestSuite() {
    if (serverPid_ > 0) {
      ::kill(serverPid_, SIGTERM);
      ::waitpid(serverPid_, nullptr, 0);
    }
    teardownNet();
    if (!work_.empty()) fs::remove_all(work_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    static int n = 0;
    dir_ = work_ / ("t" + std::to_string(n++));
    // Through the bind mount in StartDaemon the daemon sees this directory as /var/lib/skiffgate.
    fs::create_directories(dir_ / "varlib" / "skiffgate");
    socket_ = (dir_ / "ctl.sock").string();
    conf_file_ = dir_ / "home.conf";
    writeFile(conf_file_, conf_);
    fs::permissions(conf_file_, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }

  void TearDown() override {
    // WaitExit sets pid_ to -1 once it has collected the daemon. The check matters: kill with -1
    // would signal every process that root may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Starts `skiffgate -daemon` in the client namespace. With activated, the control socket is
  // one the test made itself (mode 0666) and hands over as a service manager would.
  void StartDaemon(bool activated = false) {
    // The configuration and varlib directories stay the same across starts within a test, so a
    // restarted daemon finds the tunnels stored before. The log gets a new number each time and
    // log_ names the latest.
    std::string confDir = (dir_ / "conf").string(), varlib = (dir_ / "varlib").string();
    std::string logPath = (dir_ / ("daemon" + std::to_string(starts_++) + ".log")).string();
    log_ = logPath;
    int lfd = -1;
    if (activated) {
      activated_ = (dir_ / "activated.sock").string();
      // Created without close-on-exec on purpose: if this descriptor already is number 3, the dup2
      // in the child changes nothing and would leave such a flag set, and the daemon would start
      // without its socket.
      lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", activated_.c_str());
      ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      // The mode bind gives the socket depends on the umask; this sets it outright so that the
      // unprivileged peer can connect at all.
      ASSERT_EQ(::chmod(activated_.c_str(), 0666), 0);
      ASSERT_EQ(::listen(lfd, 16), 0);
    }
    // The handle "ip netns add" leaves for the namespace. Only the child enters it; the test stays
    // outside and still reaches the control socket, since Unix sockets with a path are found
    // through the file system and not through the network namespace.
    std::string netns = std::string("/run/netns/") + kCli;
    int nsfd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsfd, 0);
    std::vector<std::string> args = {SKIFFGATE_BIN, "-daemon", "-v", "-dir", confDir,
                                     "-socket", socket_, "-group", ""};
    // These pointers refer to the strings in args, which must not change before exec. Everything
    // that allocates memory is done ahead of the fork, since the child may only make system calls.
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The process id is not known before the fork, so the child writes it behind the equals sign;
    // the array is larger than the text to leave room for the digits.
    char pidEnv[64] = "LISTEN_PID=";
    char fdsEnv[] = "LISTEN_FDS=1";
    // The daemon gets this variable and, when activated, the two LISTEN ones. Nothing of the
    // test's own environment reaches it.
    char pathEnv[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    std::vector<char*> envp = {pathEnv};
    if (activated) {
      envp.push_back(pidEnv);
      envp.push_back(fdsEnv);
    }
    envp.push_back(nullptr);

    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Only system calls from here to exec.
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(log, 2);
      // The order matters. A mount namespace of its own comes first, then its mounts are made
      // private so that nothing propagates back, and only then is varlib bound over /var/lib;
      // otherwise the bind could show up on the machine itself. Exit code 126 marks a failure
      // here, 127 a failed exec.
      if (::setns(nsfd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(varlib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(126);
      }
      // Under the LISTEN_FDS convention the passed descriptors start at number 3.
      if (activated) {
        ::dup2(lfd, 3);
        // LISTEN_PID is this very process: exec keeps the id.
        char digits[24];
        // Takes the digits from the right and then writes them out in reverse. For process 4312
        // the array holds 2, 1, 3, 4 and the variable ends up as LISTEN_PID=4312.
        int n = 0;
        for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
        // Skips the 11 characters of "LISTEN_PID=".
        char* w = pidEnv + 11;
        while (n > 0) *w++ = digits[--n];
        *w = 0;
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(nsfd);
    // The daemon keeps its own copy. If the test held on to this one, the socket would go on
    // accepting connections after the daemon had died.
    if (lfd >= 0) ::close(lfd);
    std::string sock = activated ? activated_ : socket_;
    // A socket the daemon makes itself accepts connections only once it is listening. The
    // activated one is listening already, so there the connection can succeed before the daemon
    // has got round to it, and requests wait in the queue.
    ASSERT_TRUE(eventually([&] { return Line(sock).ok(); })) << readFile(log_);
  }

  // Waits for the daemon to exit; its exit code, or -1 when it is still running.
  int WaitExit(std::chrono::milliseconds limit = 10s) {
    int st = 0;
    // Polls without blocking so the limit can apply. A successful waitpid collects the process,
    // after which its id may be reused; that is why pid_ is cleared below.
    bool done = eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Only the socket path is quoted. The arguments go to the shell as they are, so one string can
  // hold several words; stdinText feeds the commands that take "-" as their file.
  Out Ctl(const std::string& args, const std::string& stdinText = "") {
    return sh(std::string(SKIFFGATECTL_BIN) + " -socket " + quoteArg(socket_) + " " + args,
              stdinText);
  }
  // Uses EXPECT because the ASSERT macros return without a value and so do not work in a function
  // that returns one. Output that does not parse gives a discarded value.
  json CtlJSON(const std::string& args) {
    Out o = Ctl("-json " + args);
    EXPECT_EQ(o.code, 0) << args << ": " << o.err;
    return json::parse(o.out, nullptr, false);
  }
  json Status() { return CtlJSON("status"); }
  std::string DeviceOf(const json& status) { return status.value("device", ""); }
  bool LinkExists(const std::string& dev) {
    return sh(std::string("ip -n ") + kCli + " link show " + quoteArg(dev)).code == 0;
  }
  // Outside the tunnel the client has only the default route that leads nowhere, so an answer
  // shows that traffic passes through the tunnel in both directions.
  bool Ping() {
    return sh(std::string("ip netns exec ") + kCli + " ping -c 1 -W 2 " + kDemoHost).code == 0;
  }
  // The path as seen from outside the daemon's mount namespace.
  fs::path Marker() const { return dir_ / "varlib" / "skiffgate" / "daemon-wanted"; }

  static inline std::string skip_;
  static inline fs::path work_;
  static inline pid_t serverPid_ = -1;
  static inline std::string conf_;

  fs::path dir_;
  fs::path conf_file_;
  // Ctl talks to socket_ only; a test that starts the daemon activated has to use activated_
  // itself.
  std::string socket_, activated_, log_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

TEST_F(DaemonE2E, ConfigurationsThroughCtl) {
  StartDaemon();
  // The daemon made its own socket: root only.
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(Marker()));

  EXPECT_EQ(Ctl("list").out, "no tunnels\n");
  Out o = Ctl("put home " + conf_file_.string());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Ctl("list").out, "home\n");

  // The password never leaves the daemon.
  o = Ctl("get home");
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("URL = https://10.203.9.1:4433"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("e2e-secret"), std::string::npos);
  // The default given to value() is the opposite of what is expected, so a missing member fails
  // the check too.
  EXPECT_EQ(CtlJSON("get home").value("has_password", false), true);

  // The err texts are compared as beginnings, so an entry without a line feed leaves the rest of
  // the message open. Code 1 stands for requests that were refused, 2 for a command line that
  // skiffgatectl does not accept.
  const struct {
    std::string args, err;
    int code;
  } errors[] = {
      {"put home " + conf_file_.string() + " -create",
       "skiffgatectl: exists: a tunnel with this name exists: home\n", 1},
      {"get nope", "skiffgatectl: notfound: no such tunnel", 1},
      {"get a/b", "skiffgatectl: invalid: invalid tunnel name", 1},
      {"put .. -", "skiffgatectl: invalid: invalid tunnel name", 1},
      {"put cfg -", "skiffgatectl: invalid: line 1: ", 1},
      {"rename home", "skiffgatectl: usage: skiffgatectl rename OLD NEW\n", 2},
      {"frob", "skiffgatectl: unknown command \"frob\"\n", 2},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.args);
    Out r = Ctl(e.args, "not a configuration\n");
    EXPECT_EQ(r.code, e.code);
    EXPECT_EQ(r.err.rfind(e.err, 0), 0u) << r.err;
  }

  // The rename, the flag and the delete follow one another on the same tunnel and leave the list
  // empty again, which the event stream check below relies on.
  ASSERT_EQ(Ctl("rename home work").code, 0);
  EXPECT_EQ(Ctl("list").out, "work\n");
  ASSERT_EQ(Ctl("autoconnect work on").code, 0);
  EXPECT_EQ(Ctl("list").out, "work  autoconnect\n");
  ASSERT_EQ(Ctl("delete work").code, 0);
  EXPECT_EQ(Ctl("list").out, "no tunnels\n");

  // The event stream starts with the tunnel list and the state.
  o = sh("timeout 2 " + std::string(SKIFFGATECTL_BIN) + " -socket " + socket_ + " watch -json");
  EXPECT_NE(o.out.find(R"({"event":"tunnels","data":[]})"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(R"({"event":"state","data":{)"), std::string::npos) << o.out;

  // logs -f shows what the ring holds, then follows.
  o = sh("timeout 2 " + std::string(SKIFFGATECTL_BIN) + " -socket " + socket_ + " logs -f");
  EXPECT_EQ(o.code, 124);  // still following when timeout ended it
  EXPECT_NE(o.out.find("INFO skiffgate daemon started"), std::string::npos) << o.out;
  // This entry stems from the delete above, before logs was started, so it must have come from the
  // ring.
  EXPECT_NE(o.out.find("INFO delete requested"), std::string::npos) << o.out;
}

TEST_F(DaemonE2E, ConnectCarriesTrafficAndDisconnectTearsDown) {
  StartDaemon();
  ASSERT_EQ(Ctl("put home " + conf_file_.string()).code, 0);
  Out o = Ctl("connect home -wait");
  ASSERT_EQ(o.code, 0) << o.err << readFile(log_);
  EXPECT_EQ(o.out.rfind("home connected over HTTP/", 0), 0u) << o.out;

  json st = Status();
  EXPECT_EQ(st.value("tunnel", ""), "home");
  EXPECT_EQ(st.value("state", ""), "connected");
  // Kept for later: after the disconnect this name is needed to check that the device is gone.
  std::string dev = DeviceOf(st);
  ASSERT_FALSE(dev.empty()) << st.dump();
  EXPECT_EQ(st["routes"], json::array({kDemoNet}));
  EXPECT_TRUE(LinkExists(dev));
  EXPECT_NE(Ctl("status").out.find("state       connected since "), std::string::npos);

  EXPECT_TRUE(Ping());
  // Depends on the ping just before, whose reply is a packet received through the tunnel.
  EXPECT_GT(CtlJSON("stats").value("rx_packets", 0), 0);
  // Equality covers the complete entry, so an autoconnect member would fail it. With ordered_json
  // the order of the members counts as well.
  EXPECT_EQ(CtlJSON("list"), json::parse(R"([{"name":"home","active":true}])"));

  // What a running tunnel refuses.
  EXPECT_EQ(Ctl("connect home").err, "skiffgatectl: busy: home is connected\n");
  EXPECT_EQ(Ctl("delete home").err, "skiffgatectl: busy: home is connected; disconnect first\n");
  EXPECT_EQ(Ctl("rename home x").err, "skiffgatectl: busy: home is connected; disconnect first\n");

  Out logs = Ctl("logs");
  EXPECT_NE(logs.out.find("INFO connect requested"), std::string::npos) << logs.out;
  EXPECT_NE(logs.out.find("tunnel=home"), std::string::npos);

  // Disconnecting waits for the tunnel to end: device and route are gone at the answer.
  ASSERT_EQ(Ctl("disconnect home").code, 0);
  EXPECT_FALSE(LinkExists(dev));
  EXPECT_EQ(sh(std::string("ip -n ") + kCli + " route show " + kDemoNet).out, "");
  st = Status();
  // A stopped tunnel is still named in the status; only the state changes.
  EXPECT_EQ(st.value("tunnel", ""), "home");
  EXPECT_EQ(st.value("state", ""), "stopped");
  EXPECT_FALSE(Ping());
  // Disconnecting a tunnel that is not running changes nothing.
  EXPECT_EQ(Ctl("disconnect home").code, 0);
}

TEST_F(DaemonE2E, AutoconnectAtStartShutdownAndSignal) {
  StartDaemon();
  ASSERT_EQ(Ctl("put home " + conf_file_.string()).code, 0);
  ASSERT_EQ(Ctl("autoconnect home on").code, 0);
  ASSERT_TRUE(fs::exists(Marker()));

  // A client's shutdown: the daemon answers, stops, and takes the marker away.
  Out o = Ctl("shutdown");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_FALSE(fs::exists(Marker()));

  // The next start connects the tunnel by itself and writes the marker again.
  StartDaemon();
  EXPECT_TRUE(fs::exists(Marker()));
  // Declared outside the lambda so that the failure message can show the last status seen.
  json st;
  ASSERT_TRUE(eventually([&] {
    st = Status();
    return st.value("state", "") == "connected";
  })) << st.dump() << readFile(log_);
  std::string dev = DeviceOf(st);
  EXPECT_TRUE(Ping());

  // SIGTERM stops the daemon and its tunnels but leaves the marker, so it is started again.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_TRUE(fs::exists(Marker()));
  EXPECT_FALSE(LinkExists(dev));
  EXPECT_NE(readFile(log_).find("skiffgate daemon stopped"), std::string::npos);
}

TEST_F(DaemonE2E, RulesThroughCtl) {
  StartDaemon();
  ASSERT_EQ(Ctl("put home " + conf_file_.string()).code, 0);
  Out o = Ctl("rules get home");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  // The remark goes to standard error, which leaves standard output holding nothing but the rules
  // themselves.
  EXPECT_EQ(o.err, "home has no rules; the mode is userspace\n");

  // Rules stored for a tunnel that had none start turned off; the same prefix twice with two
  // actions is a warning.
  o = Ctl("rules put home -", "10.203.10.0/24, direct\n10.203.10.0/24, proxy\nall, proxy\n");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("skiffgatectl: warning: "), std::string::npos) << o.err;
  json r = CtlJSON("rules get home");
  // With true as the default, an answer that lacks the member fails instead of passing as turned
  // off.
  EXPECT_EQ(r.value("enabled", true), false);
  EXPECT_EQ(r.value("mode", ""), "userspace");

  ASSERT_EQ(Ctl("rules enable home").code, 0);
  o = Ctl("rules load home - direct", "192.0.2.0/24\n198.51.100.7\n");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "added 2\n");
  o = Ctl("rules get home");
  EXPECT_NE(o.out.find("192.0.2.0/24, direct"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "home: rules on, mode userspace\n");
  ASSERT_EQ(Ctl("rules disable home").code, 0);
  EXPECT_EQ(CtlJSON("rules get home").value("enabled", true), false);

  ASSERT_EQ(Ctl("rules mode native").code, 0);
  // The mode command names no tunnel, yet the new mode shows up in the answer for home.
  EXPECT_EQ(CtlJSON("rules get home").value("mode", ""), "native");
  const std::pair<std::string, std::string> errors[] = {
      {"rules mode sideways", "skiffgatectl: invalid: rules mode \"sideways\": userspace or native\n"},
      {"rules get nope", "skiffgatectl: notfound: no such tunnel"},
      {"rules load home - sideways", "skiffgatectl: invalid: \"sideways\": the action is proxy or direct\n"},
      {"rules load home http://192.0.2.1/list direct", "skiffgatectl: invalid: "},
      {"rules put home -", "skiffgatectl: invalid: "},
  };
  for (const auto& [args, want] : errors) {
    SCOPED_TRACE(args);
    Out e = Ctl(args, "not a rule\n");
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.err.rfind(want, 0), 0u) << e.err;
  }
}

TEST_F(DaemonE2E, ErrorCodesOverTheSocket) {
  StartDaemon();
  ASSERT_EQ(Ctl("put home " + conf_file_.string()).code, 0);
  // The busy case in the table needs a running tunnel.
  ASSERT_EQ(Ctl("connect home -wait").code, 0);
  // All requests go over this one connection, which also shows that an error answer leaves it
  // open.
  Line c(socket_);
  ASSERT_TRUE(c.ok());
  // hello puts up with parameters it does not know, whereas get and shutdown refuse them in the
  // table below.
  EXPECT_EQ(c.Call(R"({"id":1,"method":"hello","params":{"anything":[1]}})"),
            json::parse(R"({"id":1,"result":{"version":4}})"));

  // An empty message matches any text. The put with id 4 names an existing tunnel but expects
  // invalid: an empty text is refused before the name is found to exist. The same request with a
  // valid text follows after the loop.
  const struct {
    std::string request, code, message;  // message: its beginning
  } cases[] = {
      {R"({"id":2,"method":"x"})", "method", "unknown method \"x\""},
      {R"({"id":3,"method":"get","params":{"name":"nope"}})", "notfound", "no such tunnel"},
      {R"({"id":4,"method":"put","params":{"name":"home","text":"","create":true}})", "invalid",
       ""},
      {R"({"id":5,"method":"rename","params":{"name":"nope","new_name":"x"}})", "notfound",
       "no such tunnel"},
      {R"({"id":6,"method":"connect","params":{"name":"home"}})", "busy", "home is connected"},
      {R"({"id":7,"method":"get","params":{"name":"a/b"}})", "invalid", "invalid tunnel name"},
      {R"({"id":8,"method":"delete","params":{"name":".."}})", "invalid", "invalid tunnel name"},
      {R"({"id":9,"method":"get","params":{"name":1}})", "invalid",
       "parameters: json: cannot unmarshal number into field NameParams.name of type string"},
      {R"({"id":10,"method":"get","params":{"name":"home","extra":true}})", "invalid",
       "parameters: json: unknown field \"extra\""},
      {R"({"id":11,"method":"get","params":"home"})", "invalid", "parameters: "},
      {R"({"id":12,"method":"shutdown","params":{"now":true}})", "invalid", "parameters: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    json r = c.Call(k.request);
    // Stops here if there was no answer, because the member lookups below throw on a value that is
    // not an object.
    ASSERT_TRUE(r.is_object()) << "no answer";
    EXPECT_EQ(r.value("id", 0), json::parse(k.request)["id"].get<int>());
    EXPECT_EQ(r["error"].value("code", ""), k.code) << r.dump();
    EXPECT_EQ(r["error"].value("message", "").rfind(k.message, 0), 0u) << r.dump();
  }

  // put with create over an existing tunnel, with a text that parses.
  json put = {{"id", 13}, {"method", "put"},
              {"params", {{"name", "home"}, {"text", conf_}, {"create", true}}}};
  // dump() escapes the line feeds in the configuration text, so the request remains a single line.
  json r = c.Call(put.dump());
  EXPECT_EQ(r["error"].value("code", ""), "exists") << r.dump();
  EXPECT_EQ(r["error"].value("message", ""), "a tunnel with this name exists: home");

  // A failure that is nobody's fault in particular: the configuration directory went away.
  fs::rename(dir_ / "conf", dir_ / "conf.away");
  r = c.Call(R"({"id":14,"method":"list"})");
  // Moved back before anything is checked, so the next request finds the directory again and must
  // list the stored tunnel over the same connection.
  fs::rename(dir_ / "conf.away", dir_ / "conf");
  EXPECT_EQ(r["error"].value("code", ""), "internal") << r.dump();
  EXPECT_EQ(c.Call(R"({"id":15,"method":"list"})")["result"][0].value("name", ""), "home");
}

TEST_F(DaemonE2E, BadRequestsCloseOnlyTheirConnection) {
  StartDaemon();
  // Fills the request up to exactly 1048576 bytes, not counting the line feed. The frame without
  // padding has 43 bytes, so pad has 1048533; the "one byte too long" case adds a single a and
  // reaches 1048577.
  const std::string pad(1048576 - std::string(R"({"id":1,"method":"hello","params":{"p":""}})").size(), 'a');
  const std::string longest = R"({"id":1,"method":"hello","params":{"p":")" + pad + R"("}})";
  ASSERT_EQ(longest.size(), 1048576u);

  const std::pair<std::string, std::string> bad[] = {
      {"unknown member", R"({"id":1,"method":"hello","extra":1})"},
      {"id 0", R"({"id":0,"method":"hello"})"},
      {"no method", R"({"id":1})"},
      {"empty method", R"({"id":1,"method":""})"},
      {"id as text", R"({"id":"1","method":"hello"})"},
      {"negative id", R"({"id":-1,"method":"hello"})"},
      {"method as number", R"({"id":1,"method":7})"},
      {"not JSON", "hello"},
      {"an array", "[1,2]"},
      {"one byte too long", R"({"id":1,"method":"hello","params":{"p":"a)" + pad + R"("}})"},
  };
  for (const auto& [title, line] : bad) {
    SCOPED_TRACE(title);
    // A fresh connection for each case, since the daemon is expected to close it.
    Line c(socket_);
    ASSERT_TRUE(c.ok());
    // The result is ignored because the daemon may hang up while the overlong line is still on its
    // way.
    c.Send(line + "\n");
    EXPECT_EQ(c.Read(), "");  // closed without an answer
  }
  // The longest line there may be is answered, and the daemon serves on.
  Line c(socket_);
  EXPECT_EQ(c.Call(longest), json::parse(R"({"id":1,"result":{"version":4}})"));
  EXPECT_EQ(Ctl("list").code, 0);
}

TEST_F(DaemonE2E, UnprivilegedPeerGetsOnlyTheRefusal) {
  // Socket activation with a socket every user may open: the daemon's own rule decides.
  StartDaemon(/*activated=*/true);
  EXPECT_FALSE(fs::exists(socket_)) << "the daemon made a socket of its own";

  // skiffgatectl as nobody: the refusal's code and message, exit 1.
  Out o = sh("setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(SKIFFGATECTL_BIN) +
             " -socket " + activated_ + " list");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "skiffgatectl: denied: not allowed to control the skiffgate daemon\n");
  EXPECT_EQ(o.out, "");

  // The raw bytes: exactly one line, then the end of the stream.
  int p[2];
  // The child has given up its privileges and has its own memory, so it passes the bytes it
  // received back through this pipe.
  ASSERT_EQ(::pipe(p), 0);
  std::string path = activated_;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    // The groups go first and the user id last: once the user id is dropped, the process may no
    // longer change its groups. The exit codes 3 to 7 tell which step of the child failed.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    const char req[] = "{\"id\":1,\"method\":\"list\"}\n";
    // One less than the array's size leaves out the terminating zero, which is not part of the
    // line.
    if (::write(fd, req, sizeof req - 1) < 0) ::_exit(5);
    char b[4096];
    ssize_t n;
    // Copies until the daemon closes the connection, so extra bytes after the refusal would be
    // noticed too. An orderly end gives 0 and exit code 0, a read error gives 7.
    while ((n = ::read(fd, b, sizeof b)) > 0) {
      if (::write(p[1], b, n) != n) ::_exit(6);
    }
    ::_exit(n == 0 ? 0 : 7);
  }
  ::close(p[1]);
  // The loop below ends only when no write end of the pipe is open, which is why the parent closed
  // its own first.
  std::string got;
  char b[4096];
  ssize_t n;
  while ((n = ::read(p[0], b, sizeof b)) > 0) got.append(b, n);
  ::close(p[0]);
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(got, kDenied);

  // Root is still served on the same socket.
  Line c(activated_);
  // The same socket and the same daemon as for the refused peer, so the difference lies in who
  // connects and not in the socket's mode.
  EXPECT_EQ(c.Call(R"({"id":1,"method":"hello"})"),
            json::parse(R"({"id":1,"result":{"version":4}})"));
}

}  // namespace
