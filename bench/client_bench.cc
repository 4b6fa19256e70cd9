// Packets through one CONNECT-IP session over TLS on loopback: 1280-byte IP packets sent
// (client to server) and received (server to client), over HTTP/1.1 and over HTTP/2.
//
// The server is a minimal in-process peer on its own threads: it upgrades the request, assigns
// an address and routes, then either discards what it reads (send benchmarks) or writes
// DATAGRAM capsules as fast as the connection takes them (receive benchmarks), with HTTP/2 flow
// control in both directions. Rates are wall-clock; "client_cpu_s_per_GB" is the CPU time of
// the process less that of the server's threads, per 10^9 bytes of packets.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/dialer.h"
#include "client/h2frame.h"
#include "client/testing/capsules.h"
#include "client/testing/tls_testing.h"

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
          if (mode_ == kSource) writer_ = std::thread([this] { sourceH2(); });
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

void report(benchmark::State& state, double cpu) {
  const double bytes = static_cast<double>(state.iterations()) * kPacket;
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["client_cpu_s_per_GB"] = bytes > 0 ? cpu / (bytes / 1e9) : 0;
}

void BM_Send(benchmark::State& state, Transport t) {
  Server srv(t, Server::kSink);
  auto s = dial(t, srv);
  if (!s) {
    state.SkipWithError("dial failed");
    return;
  }
  // As in the engine, a reading thread runs all the time: over HTTP/2 it is what handles the
  // server's WINDOW_UPDATE frames.
  std::thread reader([&] {
    Bytes buf(2048);
    while (s->ReadPacket(buf).ok()) {
    }
  });
  Bytes pkt = testing::Packet(kPacket);
  const uint64_t base = srv.Received();
  double cpu0 = processCPU(), srv0 = srv.CPU();
  for (auto _ : state) {
    if (s->WritePacket(pkt, nullptr)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  // Everything queued has reached the server (capsule overhead: 4 bytes per packet).
  const uint64_t want = base + state.iterations() * (kPacket + 4);
  while (srv.Received() < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double cpu = (processCPU() - cpu0) - (srv.CPU() - srv0);
  s->Close();
  reader.join();
  report(state, cpu);
}

void BM_Receive(benchmark::State& state, Transport t) {
  Server srv(t, Server::kSource);
  auto s = dial(t, srv);
  if (!s) {
    state.SkipWithError("dial failed");
    return;
  }
  Bytes buf(2048);
  double cpu0 = processCPU(), srv0 = srv.CPU();
  for (auto _ : state) {
    auto n = s->ReadPacket(buf);
    if (!n.ok() || *n != kPacket) {
      state.SkipWithError("read failed");
      break;
    }
  }
  double cpu = (processCPU() - cpu0) - (srv.CPU() - srv0);
  s->Close();
  report(state, cpu);
}

BENCHMARK_CAPTURE(BM_Send, h1, Transport::kH1)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Send, h2, Transport::kH2)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Receive, h1, Transport::kH1)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Receive, h2, Transport::kH2)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace skiffgate::client

BENCHMARK_MAIN();
