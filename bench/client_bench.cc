// Packets through one CONNECT-IP session on loopback: 1280-byte IP packets sent (client to
// server) and received (server to client), over HTTP/1.1 and HTTP/2 (TLS over TCP) and over
// HTTP/3 (QUIC).
//
// The server is a minimal in-process peer on its own threads: it upgrades the request, assigns
// an address and routes, then either discards what it reads (send benchmarks) or writes
// DATAGRAM capsules as fast as the connection takes them (receive benchmarks), with HTTP/2 flow
// control in both directions. Over HTTP/3 the server is the server role of the client's own
// quicConn behind a UDP socket of the bench; datagrams have no flow control and a full queue
// drops, so both sides keep at most kH3Window packets in flight (sent and not yet seen by the
// other side) and a stall of kH3Stall counts what is missing as lost. Rates are wall-clock and
// count delivered packets; "client_cpu_s_per_GB" is the CPU time of the process less that of the
// server's threads, per 10^9 bytes of packets.
//
// Every operator new of the process is counted, and "client_allocs_per_pkt" gives those of the
// client's threads (not the server's) per delivered packet during the run: the steady state
// allocates nothing per packet. Over HTTP/1.1 and HTTP/2 the batch=1 variants move packets the
// way the engine does, in batches (WritePackets, ReadPackets). The QUIC and HTTP/3 libraries allocate through
// malloc, which this count does not see.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "client/dialer.h"
#include "client/h2frame.h"
#include "client/quic_conn.h"
#include "client/quic_udp.h"
#include "client/testing/capsules.h"
#include "client/testing/tls_testing.h"
#include "packet/packet.h"

// The counting allocator: every operator new of the process, and those of threads marked as the
// bench server's apart.
namespace {
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_server_allocs{0};
thread_local bool t_server_thread = false;

void* countedAlloc(std::size_t n) {
  (t_server_thread ? g_server_allocs : g_allocs).fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace skiffgate::client {
namespace {

using testing::Bytes;

constexpr size_t kPacket = 1280;

double threadCPU(pthread_t t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// DATAGRAM capsules of 1280-byte packets, back to back.
Bytes capsuleRun(size_t count) {
  Bytes out;
  Bytes pkt = testing::Packet(kPacket);
  for (size_t i = 0; i < count; i++) capsule::AppendDatagram(out, pkt);
  return out;
}

Bytes assignments() {
  return testing::Cat({testing::AddressAssign({base::MustParsePrefix("10.0.0.2/32")}),
                       testing::RouteAdvertisement({testing::AllIPv4()})});
}

// The bench server: one connection, one session.
class Server {
 public:
  enum Mode { kSink, kSource };

  Server(Transport t, Mode mode) : ln_(t == Transport::kH2 ? std::vector<std::string>{"h2"}
                                                           : std::vector<std::string>{"http/1.1"}),
                                   mode_(mode) {
    main_ = std::thread([this, t] {
      t_server_thread = true;
      auto c = ln_.Accept();
      if (!c.ok()) return;
      conn_ = *c;
      if (t == Transport::kH1) {
        runH1();
      } else {
        runH2();
      }
    });
  }
  ~Server() {
    stop_ = true;
    if (conn_) conn_->Close();
    ln_.Close();
    if (main_.joinable()) main_.join();
    if (writer_.joinable()) writer_.join();
  }

  base::AddrPort Addr() const { return ln_.AddrPort(); }
  uint64_t Received() const { return received_.load(); }
  // CPU seconds of the server's threads so far.
  double CPU() {
    double s = threadCPU(main_.native_handle());
    if (writer_.joinable()) s += threadCPU(writer_.native_handle());
    return s;
  }

 private:
  void runH1() {
    std::string head;
    uint8_t b[1];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!conn_->Read(b).ok()) return;
      head.push_back(static_cast<char>(b[0]));
    }
    std::string ok =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: connect-ip\r\n"
        "Capsule-Protocol: ?1\r\n\r\n";
    Bytes first = testing::Cat({Bytes(ok.begin(), ok.end()), assignments()});
    if (!conn_->Write(first).ok()) return;
    if (mode_ == kSource) {
      Bytes run = capsuleRun(200);
      while (!stop_ && conn_->Write(run).ok()) {
      }
      return;
    }
    Bytes buf(256 * 1024);
    for (;;) {
      auto n = conn_->Read(buf);
      if (!n.ok()) return;
      received_ += *n;
    }
  }

  void runH2() {
    h2::FrameReader fr(*conn_);
    h2::HpackDecoder dec;
    fr.SetDecoder(&dec);
    fr.SetMaxReadFrameSize(h2::kMaxFrameSizeLimit);
    if (fr.ReadClientPreface()) return;
    // A large receive window, returned as the client's data is consumed.
    constexpr uint32_t kWindow = 16 << 20;
    {
      std::lock_guard l(wmu_);
      Bytes b;
      const h2::Setting s[] = {{h2::kSettingEnableConnectProtocol, 1},
                               {h2::kSettingInitialWindowSize, kWindow}};
      h2::AppendSettings(b, s);
      h2::AppendWindowUpdate(b, 0, kWindow - h2::kDefaultWindow);
      if (!conn_->Write(b).ok()) return;
    }
    uint64_t unacked = 0;
    for (;;) {
      auto f = fr.ReadFrame();
      if (!f.ok()) break;
      switch (f->type()) {
        case h2::FrameType::kSettings:
          if (!f->Has(h2::kFlagAck)) {
            for (const h2::Setting& s : f->settings) {
              if (s.id == h2::kSettingInitialWindowSize) {
                std::lock_guard l(mu_);
                strWindow_ += int64_t{s.value} - initWindow_;
                initWindow_ = s.value;
              }
            }
            cond_.notify_all();
            std::lock_guard l(wmu_);
            Bytes b;
            h2::AppendSettingsAck(b);
            (void)conn_->Write(b);
          }
          break;
        case h2::FrameType::kHeaders: {
          h2::HpackEncoder enc;
          Bytes block;
          std::vector<h2::HeaderField> fields = {{":status", "200"}, {"capsule-protocol", "?1"}};
          (void)enc.Encode(fields, block);
          Bytes b;
          h2::AppendHeaders(b, 1, block, false);
          Bytes a = assignments();
          h2::AppendData(b, 1, a, false);
          {
            std::lock_guard l(wmu_);
            if (!conn_->Write(b).ok()) return;
          }
          {
            std::lock_guard l(mu_);
            connWindow_ -= static_cast<int64_t>(a.size());
            strWindow_ -= static_cast<int64_t>(a.size());
          }
          if (mode_ == kSource) {
            writer_ = std::thread([this] {
              t_server_thread = true;
              sourceH2();
            });
          }
          break;
        }
        case h2::FrameType::kWindowUpdate: {
          {
            std::lock_guard l(mu_);
            if (f->stream_id() == 0) connWindow_ += f->increment;
            if (f->stream_id() == 1) strWindow_ += f->increment;
          }
          cond_.notify_all();
          break;
        }
        case h2::FrameType::kData: {
          received_ += f->data.size();
          unacked += f->header.length;
          if (unacked >= kWindow / 4) {
            Bytes b;
            h2::AppendWindowUpdate(b, 0, static_cast<uint32_t>(unacked));
            h2::AppendWindowUpdate(b, 1, static_cast<uint32_t>(unacked));
            std::lock_guard l(wmu_);
            if (!conn_->Write(b).ok()) return;
            unacked = 0;
          }
          break;
        }
        default:
          break;
      }
    }
    {
      std::lock_guard l(mu_);
      dead_ = true;
    }
    cond_.notify_all();
  }

  void sourceH2() {
    Bytes run = capsuleRun(200);
    size_t off = 0;
    Bytes frames;
    while (!stop_) {
      size_t n;
      {
        std::unique_lock l(mu_);
        cond_.wait(l, [&] { return dead_ || stop_ || (connWindow_ > 0 && strWindow_ > 0); });
        if (dead_ || stop_) return;
        n = static_cast<size_t>(std::min<int64_t>({connWindow_, strWindow_, 256 * 1024}));
        connWindow_ -= static_cast<int64_t>(n);
        strWindow_ -= static_cast<int64_t>(n);
      }
      frames.clear();
      while (n > 0) {
        size_t m = std::min<size_t>({n, h2::kDefaultMaxFrameSize, run.size() - off});
        h2::AppendData(frames, 1, std::span(run).subspan(off, m), false);
        off = (off + m) % run.size();
        n -= m;
      }
      std::lock_guard l(wmu_);
      if (!conn_->Write(frames).ok()) return;
    }
  }

  testing::TLSListener ln_;
  const Mode mode_;
  std::shared_ptr<TLSConn> conn_;
  std::thread main_;
  std::thread writer_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};

  std::mutex wmu_;
  std::mutex mu_;
  std::condition_variable cond_;
  int64_t connWindow_ = h2::kDefaultWindow;  // the client's receive windows, guarded by mu_
  int64_t strWindow_ = h2::kDefaultWindow;
  int64_t initWindow_ = h2::kDefaultWindow;
  bool dead_ = false;
};

std::unique_ptr<Session> dial(Transport t, const Server& srv) {
  Dialer d;
  d.Server = "https://localhost";
  d.Addr = srv.Addr();
  d.Transport = t;
  d.TLSConfig = TLSClientConfig{testing::Certs().trust, "", {}, nullptr};
  auto s = d.Dial(base::Background());
  if (!s.ok()) return nullptr;
  return std::move(*s);
}

void report(benchmark::State& state, double cpu, uint64_t allocs) {
  const double bytes = static_cast<double>(state.iterations()) * kPacket;
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["client_cpu_s_per_GB"] = bytes > 0 ? cpu / (bytes / 1e9) : 0;
  state.counters["client_allocs_per_pkt"] =
      state.iterations() > 0 ? static_cast<double>(allocs) / static_cast<double>(state.iterations())
                             : 0;
}

// Packets per batch in the batch benchmarks: a 64 KiB super-packet split into 1280-byte
// packets, as the engine hands them over.
constexpr size_t kBatch = 52;

// batch: the engine's way, WritePackets of kBatch packets (iterations still count packets);
// otherwise one WritePacket per packet.
void BM_Send(benchmark::State& state, Transport t) {
  const bool batch = state.range(0) != 0;
  Server srv(t, Server::kSink);
  auto s = dial(t, srv);
  if (!s) {
    state.SkipWithError("dial failed");
    return;
  }
  // As in the engine, a reading thread runs all the time: over HTTP/2 it is what handles the
  // server's WINDOW_UPDATE frames.
  std::thread reader([&] {
    Bytes buf(65535);
    std::vector<std::span<const uint8_t>> views(256);
    while (s->ReadPackets(buf, views).ok()) {
    }
  });
  Bytes pkt = testing::Packet(kPacket);
  std::vector<std::span<const uint8_t>> pkts(kBatch, std::span<const uint8_t>(pkt));
  std::vector<uint8_t> reply;
  bool failed = false;
  const Session::NotSentFunc notSent = [&](size_t, const base::Error&, std::span<const uint8_t>) {
    failed = true;
  };
  const uint64_t base = srv.Received();
  double cpu0 = processCPU(), srv0 = srv.CPU();
  const uint64_t allocs0 = g_allocs.load();
  if (batch) {
    while (state.KeepRunningBatch(kBatch)) {
      s->WritePackets(pkts, reply, notSent);
      if (failed) {
        state.SkipWithError("write failed");
        break;
      }
    }
  } else {
    for (auto _ : state) {
      if (s->WritePacket(pkt, nullptr)) {
        state.SkipWithError("write failed");
        break;
      }
    }
  }
  // Everything queued has reached the server (capsule overhead: 4 bytes per packet).
  const uint64_t want = base + state.iterations() * (kPacket + 4);
  while (srv.Received() < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const uint64_t allocs1 = g_allocs.load();
  double cpu = (processCPU() - cpu0) - (srv.CPU() - srv0);
  s->Close();
  reader.join();
  report(state, cpu, allocs1 - allocs0);
}

// batch: the engine's way, ReadPackets of whatever has arrived (iterations count packets);
// otherwise one ReadPacket per packet.
void BM_Receive(benchmark::State& state, Transport t) {
  const bool batch = state.range(0) != 0;
  Server srv(t, Server::kSource);
  auto s = dial(t, srv);
  if (!s) {
    state.SkipWithError("dial failed");
    return;
  }
  Bytes buf(65535);
  std::vector<std::span<const uint8_t>> views(256);
  double cpu0 = processCPU(), srv0 = srv.CPU();
  const uint64_t allocs0 = g_allocs.load();
  if (batch) {
    // Whole batches are counted, so a run may end up to one batch past its target.
    size_t n = 1;
    while (state.KeepRunningBatch(n)) {
      auto got = s->ReadPackets(buf, views);
      if (!got.ok() || views[0].size() != kPacket) {
        state.SkipWithError("read failed");
        break;
      }
      n = *got;
    }
  } else {
    for (auto _ : state) {
      auto n = s->ReadPacket(buf);
      if (!n.ok() || *n != kPacket) {
        state.SkipWithError("read failed");
        break;
      }
    }
  }
  const uint64_t allocs1 = g_allocs.load();
  double cpu = (processCPU() - cpu0) - (srv.CPU() - srv0);
  s->Close();
  report(state, cpu, allocs1 - allocs0);
}

// ---- HTTP/3 ---------------------------------------------------------------------------------

// Packets sent and not yet seen by the other side, at most; a full queue of the session (1024
// datagrams) or of a socket would drop the rest.
constexpr uint64_t kH3Window = 256;
// No progress for this long while packets are in flight: they were lost.
constexpr auto kH3Stall = std::chrono::milliseconds(20);

// A 1280-byte IPv4 UDP packet with a valid header, as the session's packet rules want it:
// from the assigned address 10.0.0.2 to 192.0.2.1 (outbound) or back (inbound).
Bytes ipPacket(bool outbound) {
  Bytes p = testing::Packet(kPacket);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(kPacket >> 8);
  p[3] = static_cast<uint8_t>(kPacket & 0xff);
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  const uint8_t a[] = {10, 0, 0, 2}, b[] = {192, 0, 2, 1};
  std::copy(std::begin(outbound ? a : b), std::end(outbound ? a : b), p.begin() + 12);
  std::copy(std::begin(outbound ? b : a), std::end(outbound ? b : a), p.begin() + 16);
  uint16_t sum = packet::Checksum(std::span<const uint8_t>(p.data(), 20));
  p[10] = static_cast<uint8_t>(sum >> 8);
  p[11] = static_cast<uint8_t>(sum & 0xff);
  return p;
}

// CPU seconds and voluntary context switches (sleeps in poll or a wait) of one thread.
struct threadStat {
  double cpu = 0;
  uint64_t sleeps = 0;
};
threadStat statOf(pid_t tid) {
  threadStat st;
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      st.sleeps = std::stoull(line.substr(line.find(':') + 1));
    }
  }
  std::ifstream sf("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(sf)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    st.cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return st;
}

std::set<pid_t> threadIDs() {
  std::set<pid_t> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  return ids;
}

// The bench's HTTP/3 server: one QUIC connection in quicConn's server role behind a UDP socket
// on 127.0.0.1. It answers the CONNECT-IP request with 200 and the assignments, then counts the
// client's datagrams (kSink) or sends packets as HTTP datagrams, at most kH3Window ahead of what
// the bench has read (kSource).
class H3Server {
 public:
  enum Mode { kSink, kSource };

  explicit H3Server(Mode mode) : mode_(mode), inbound_(ipPacket(false)) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Tuned as the test server's listener is: big buffers, GRO, the same offload switches.
    TuneUDPSocket(fd_.get(), false);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    loop_ = std::thread([this] { loop(); });
  }
  ~H3Server() {
    stop_ = true;
    std::thread source;
    {
      std::lock_guard l(mu_);
      source = std::move(source_);
    }
    if (source.joinable()) source.join();
    loop_.join();
    if (conn_) conn_->close();
  }

  base::AddrPort Addr() const { return base::AddrPort(base::MustParseAddr("127.0.0.1"), port_); }
  // IP packets received from the client (sink).
  uint64_t Received() const { return received_.load(); }
  // UDP datagrams received from the client, and sent to it; receive calls that took the
  // client's datagrams (several at once when the client's bursts arrive coalesced).
  uint64_t UDPIn() const { return udp_in_.load(); }
  uint64_t UDPOut() const { return udp_out_.load(); }
  uint64_t Receives() const { return receives_.load(); }
  // What the bench has read so far (source): the server keeps within kH3Window of it.
  void Consumed(uint64_t n) { consumed_.store(n, std::memory_order_relaxed); }
  void Lost(uint64_t n) { lost_.store(n, std::memory_order_relaxed); }
  // Threads of the server: the socket loop, the connection's thread and the source.
  std::set<pid_t> Threads() const {
    std::lock_guard l(mu_);
    return tids_;
  }
  double CPU() const {
    double s = 0;
    for (pid_t t : Threads()) s += statOf(t).cpu;
    return s;
  }

 private:
  void addThread() {
    t_server_thread = true;
    std::lock_guard l(mu_);
    tids_.insert(::gettid());
  }

  void loop() {
    addThread();
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      for (int i = 0; i < 64; i++) {
        sockaddr_storage ss{};
        size_t segment = 0;
        ssize_t n = RecvUDP(fd_.get(), buf, segment, &ss);
        if (n <= 0) break;
        receives_++;
        sockaddr_in from;
        std::memcpy(&from, &ss, sizeof from);
        ForEachDatagram(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), segment,
                        [&](std::span<const uint8_t> pkt) {
                          udp_in_++;
                          if (!conn_) {
                            peer_ = from;
                            if (!accept(pkt, ntohs(from.sin_port))) return;
                          }
                          conn_->Input(pkt);
                        });
      }
    }
  }

  bool accept(std::span<const uint8_t> first, uint16_t from_port) {
    client::quicConn::ServerConfig cfg;
    cfg.certificate = testing::Certs().server;
    cfg.send = [this](std::span<const uint8_t> out, size_t segment) {
      udp_out_ += segment == 0 ? 1 : (out.size() + segment - 1) / segment;
      sender_.Send(fd_.get(), reinterpret_cast<sockaddr*>(&peer_), sizeof peer_, out, segment);
    };
    cfg.hooks.request = [this](client::quicConn& qc, int64_t sid, const client::H3Message&) {
      addThread();  // the hooks run on the connection's thread
      qc.Respond(sid, 200, {{"capsule-protocol", "?1"}});
      qc.SendData(sid, assignments());
      if (mode_ == kSource) {
        std::lock_guard l(mu_);
        if (!stop_) source_ = std::thread([this, sid] { source(sid); });
      }
    };
    cfg.hooks.datagram = [this](int64_t, std::span<const uint8_t> payload) {
      if (payload.size() == kPacket + 1) received_++;
    };
    std::array<uint8_t, 4> lo{127, 0, 0, 1};
    auto c = client::quicConn::Accept(first, base::AddrPort(base::Addr::From4(lo), port_),
                                      base::AddrPort(base::Addr::From4(lo), from_port),
                                      std::move(cfg));
    if (!c.ok()) return false;
    conn_ = *c;
    return true;
  }

  void source(int64_t sid) {
    addThread();
    Bytes payload;
    payload.push_back(0);  // context ID 0
    payload.insert(payload.end(), inbound_.begin(), inbound_.end());
    uint64_t sent = 0;
    while (!stop_) {
      const uint64_t seen = consumed_.load(std::memory_order_relaxed) +
                            lost_.load(std::memory_order_relaxed);
      if (sent >= seen + kH3Window) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      for (; sent < seen + kH3Window; sent++) conn_->SendDatagram(sid, payload);
    }
  }

  const Mode mode_;
  const Bytes inbound_;
  base::UniqueFd fd_;
  uint16_t port_ = 0;
  sockaddr_in peer_{};
  udpSender sender_;
  std::shared_ptr<client::quicConn> conn_;  // owned by the loop's thread until the end
  std::thread loop_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0}, udp_in_{0}, udp_out_{0}, receives_{0}, consumed_{0},
      lost_{0};
  mutable std::mutex mu_;
  std::set<pid_t> tids_;  // guarded by mu_
  std::thread source_;    // guarded by mu_
};

std::unique_ptr<Session> dialH3(const H3Server& srv) {
  Dialer d;
  d.Server = "https://localhost";
  d.Addr = srv.Addr();
  d.Transport = Transport::kH3;
  d.TLSConfig = TLSClientConfig{testing::Certs().trust, "", {}, nullptr};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  auto s = d.Dial(ctx);
  cancel();
  if (!s.ok()) return nullptr;
  return std::move(*s);
}

std::map<pid_t, threadStat> statAll() {
  std::map<pid_t, threadStat> m;
  for (pid_t t : threadIDs()) m[t] = statOf(t);
  return m;
}

// The wake-ups of the client's QUIC thread since at0: of the threads the dial started (not in
// before, not the server's), the one that worked most since then.
uint64_t quicWakeups(const std::map<pid_t, threadStat>& at0, const std::set<pid_t>& before,
                     const std::set<pid_t>& server) {
  double most = -1;
  uint64_t sleeps = 0;
  for (const auto& [t, st] : statAll()) {
    auto was = at0.find(t);
    if (before.count(t) || server.count(t) || was == at0.end()) continue;
    if (st.cpu - was->second.cpu > most) {
      most = st.cpu - was->second.cpu;
      sleeps = st.sleeps - was->second.sleeps;
    }
  }
  return sleeps;
}

// Delivered packets as the rates, the client's CPU per GB, losses, and the batching seen:
// UDP datagrams per packet each way, and packets per wake-up of the client's QUIC thread.
void reportH3(benchmark::State& state, uint64_t delivered, uint64_t lost, double cpu,
              uint64_t udp_in, uint64_t udp_out, uint64_t wakeups, uint64_t receives,
              uint64_t allocs) {
  const double bytes = static_cast<double>(delivered) * kPacket;
  const double pkts = static_cast<double>(std::max<uint64_t>(delivered, 1));
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["client_cpu_s_per_GB"] = bytes > 0 ? cpu / (bytes / 1e9) : 0;
  state.counters["lost_pct"] = 100.0 * static_cast<double>(lost) /
                               static_cast<double>(std::max<uint64_t>(delivered + lost, 1));
  state.counters["client_udp_per_pkt"] = static_cast<double>(udp_in) / pkts;
  state.counters["server_udp_per_pkt"] = static_cast<double>(udp_out) / pkts;
  state.counters["pkts_per_wakeup"] =
      pkts / static_cast<double>(std::max<uint64_t>(wakeups, 1));
  state.counters["server_recvs_per_pkt"] = static_cast<double>(receives) / pkts;
  state.counters["client_allocs_per_pkt"] = static_cast<double>(allocs) / pkts;
}

// Waits until progress() reaches want; a stall of kH3Stall gives up. Returns what it reached.
uint64_t waitFor(const std::function<uint64_t()>& progress, uint64_t want) {
  uint64_t last = progress();
  auto since = std::chrono::steady_clock::now();
  while (last < want) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    uint64_t now = progress();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > kH3Stall) {
      break;
    }
  }
  return last;
}

// batch: the engine's way, WritePackets of kBatch packets (an iteration is a batch; the rates
// count packets); otherwise one WritePacket per packet.
void BM_SendH3(benchmark::State& state) {
  const size_t batch = state.range(0) != 0 ? kBatch : 1;
  H3Server srv(H3Server::kSink);
  const auto before = threadIDs();
  auto s = dialH3(srv);
  if (!s) {
    state.SkipWithError("dial failed");
    return;
  }
  std::thread reader([&] {
    Bytes buf(2048);
    while (s->ReadPacket(buf).ok()) {
    }
  });
  Bytes pkt = ipPacket(true);
  const std::vector<std::span<const uint8_t>> pkts(batch, std::span<const uint8_t>(pkt));
  std::vector<uint8_t> reply;
  const uint64_t base = srv.Received(), in0 = srv.UDPIn(), out0 = srv.UDPOut(),
                 recv0 = srv.Receives();
  const uint64_t allocs0 = g_allocs.load();
  const auto stats0 = statAll();
  uint64_t sent = 0, lost = 0;
  double cpu0 = processCPU(), srv0 = srv.CPU();
  for (auto _ : state) {
    bool failed = false;
    if (batch == 1) {
      failed = bool(s->WritePacket(pkt, nullptr));
    } else {
      s->WritePackets(pkts, reply, [&](size_t, const base::Error& err, std::span<const uint8_t>) {
        failed = failed || bool(err);
      });
    }
    if (failed) {
      state.SkipWithError("write failed");
      break;
    }
    sent += batch;
    if (sent - lost - (srv.Received() - base) >= kH3Window) {
      const uint64_t want = sent - lost - kH3Window / 2;
      uint64_t got = waitFor([&] { return srv.Received() - base; }, want);
      if (got < want) lost = sent - got;  // what was in flight at the stall is gone
    }
  }
  uint64_t got = waitFor([&] { return srv.Received() - base; }, sent - lost);
  const uint64_t allocs1 = g_allocs.load();
  lost = sent - got;
  double cpu = (processCPU() - cpu0) - (srv.CPU() - srv0);
  const uint64_t wakeups = quicWakeups(stats0, before, srv.Threads());
  const uint64_t udp_in = srv.UDPIn() - in0, udp_out = srv.UDPOut() - out0;
  s->Close();
  reader.join();
  reportH3(state, got, lost, cpu, udp_in, udp_out, wakeups, srv.Receives() - recv0,
           allocs1 - allocs0);
}

// batch: the engine's way, ReadPackets of up to kBatch packets, whatever has arrived;
// otherwise one ReadPacket per packet.
void BM_ReceiveH3(benchmark::State& state) {
  const size_t batch = state.range(0) != 0 ? kBatch : 1;
  H3Server srv(H3Server::kSource);
  const auto before = threadIDs();
  auto s = dialH3(srv);
  if (!s) {
    state.SkipWithError("dial failed");
    return;
  }
  Bytes buf(batch == 1 ? 2048 : 65535);
  std::vector<std::span<const uint8_t>> views(batch);
  const uint64_t in0 = srv.UDPIn(), out0 = srv.UDPOut(), recv0 = srv.Receives();
  const auto stats0 = statAll();
  const uint64_t allocs0 = g_allocs.load();
  uint64_t got = 0, lost = 0;
  double cpu0 = processCPU(), srv0 = srv.CPU();
  // Packets lost on the way make the source wait for the stall, then it sends on.
  std::atomic<bool> done{false};
  std::atomic<uint64_t> read{0};
  std::thread watch([&] {
    uint64_t last = 0;
    auto since = std::chrono::steady_clock::now();
    uint64_t gone = 0;
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      uint64_t now = read.load();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > kH3Stall) {
        gone += kH3Window;  // the whole window stalled: let the source send another one
        srv.Lost(gone);
        since = std::chrono::steady_clock::now();
      }
    }
    lost = gone;
  });
  uint64_t reported = 0;
  for (auto _ : state) {
    size_t count = 1;
    bool ok = true;
    if (batch == 1) {
      auto n = s->ReadPacket(buf);
      ok = n.ok() && *n == kPacket;
    } else {
      auto n = s->ReadPackets(buf, views);
      ok = n.ok();
      count = ok ? *n : 0;
      for (size_t i = 0; ok && i < count; i++) ok = views[i].size() == kPacket;
    }
    if (!ok) {
      state.SkipWithError("read failed");
      break;
    }
    got += count;
    if (got - reported >= 16) {
      reported = got;
      srv.Consumed(got);
      read.store(got, std::memory_order_relaxed);
    }
  }
  const uint64_t allocs1 = g_allocs.load();
  done = true;
  watch.join();
  double cpu = (processCPU() - cpu0) - (srv.CPU() - srv0);
  const uint64_t wakeups = quicWakeups(stats0, before, srv.Threads());
  const uint64_t udp_in = srv.UDPIn() - in0, udp_out = srv.UDPOut() - out0;
  s->Close();
  // A stall counts the whole window as lost: an upper bound.
  reportH3(state, got, lost, cpu, udp_in, udp_out, wakeups, srv.Receives() - recv0,
           allocs1 - allocs0);
}

BENCHMARK_CAPTURE(BM_Send, h1, Transport::kH1)->ArgName("batch")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Send, h2, Transport::kH2)->ArgName("batch")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Receive, h1, Transport::kH1)->ArgName("batch")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Receive, h2, Transport::kH2)->ArgName("batch")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SendH3)->Name("BM_Send/h3")->ArgName("batch")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ReceiveH3)->Name("BM_Receive/h3")->ArgName("batch")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace skiffgate::client

BENCHMARK_MAIN();
