#pragma once
// Server: a CONNECT-IP server (RFC 9484, server role) over TLS and TCP, for tests and the demo.
// It speaks the HTTP/1.1 upgrade ("connect-ip", capsules on the byte stream) and HTTP/2
// extended CONNECT (RFC 8441, capsules in the DATA of the stream), picked by ALPN; assigns the
// addresses, routes and DNS configurations of its Options; hands the client's packets to an
// Answerer (ICMP echo replies unless told otherwise); and injects the faults its Options name.
//
// It records what it saw (connections, TLS resumption, requests with their headers, HTTP/2
// frames, capsules, packets) so tests can assert on it, and lets a test push assignments,
// packets and raw capsules to the open sessions.
//
// Thread safety: every method may be called from any thread. Start once, Close once (Close
// ends every connection and joins every thread); the destructor closes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/net.h"
#include "base/result.h"
#include "capsule/capsule.h"
#include "testserver/answer.h"
#include "testserver/options.h"
#include "testserver/tls.h"

namespace skiffgate::testserver {

class Session;
class Conn;
class QuicListener;
class Forwarder;

// One accepted connection as the server saw it.
struct ConnInfo {
  uint64_t id = 0;       // 1, 2, ... in order of acceptance
  std::string remote;    // the client's address
  std::string alpn;      // negotiated ALPN ("" when none)
  bool resumed = false;  // the TLS session was resumed from a ticket
  bool handshake_done = false;
  bool closed = false;
  std::string error;     // why the connection ended, when it was not a clean end
};

// One CONNECT-IP request.
struct Request {
  uint64_t conn = 0;          // ConnInfo::id
  uint32_t stream = 0;        // HTTP/2 stream id; 0 over HTTP/1.1
  std::string transport;      // "h1" or "h2"
  std::string method;         // GET (h1) or CONNECT (h2)
  std::string protocol;       // :protocol (h2)
  std::string scheme;         // :scheme (h2)
  std::string path;           // as sent (h1 request target, h2 :path)
  std::string authority;      // Host (h1) or :authority (h2)
  std::string version;        // "HTTP/1.1" (h1)
  // Every regular header field in order, names as sent; h2 fields carry never-indexed marks.
  struct Field {
    std::string name;
    std::string value;
    bool sensitive = false;
  };
  std::vector<Field> headers;
  std::string network;        // the <network> of the path; "" for the root template
  std::string user;           // the Basic user name sent ("" when none)
  bool authorized = false;    // credentials present and right (or none required)
  int status = 0;             // the final status answered; 0 when none was (reset, GOAWAY)

  // The value of the first header of this name (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// One HTTP/2 frame received from a client (payloads are not kept).
struct FrameEvent {
  uint64_t conn = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  uint32_t length = 0;      // payload length as received (padding included)
  uint32_t value = 0;       // WINDOW_UPDATE increment, RST_STREAM/GOAWAY error code
  std::vector<std::pair<uint16_t, uint32_t>> settings;  // SETTINGS
};

// Everything recorded so far.
struct Seen {
  uint64_t connections = 0;  // accepted TCP connections
  uint64_t resumed = 0;      // TLS sessions resumed
  uint64_t sessions = 0;     // CONNECT-IP sessions started (success answered)
  uint64_t open_sessions = 0;
  std::vector<ConnInfo> conns;
  std::vector<Request> requests;
  std::vector<FrameEvent> frames;          // at most kMaxFrameEvents
  std::vector<uint64_t> other_capsules;    // types of non-DATAGRAM capsules received
  uint64_t packets_in = 0;                 // DATAGRAM (context 0) capsules received
  uint64_t packets_out = 0;                // DATAGRAM capsules queued to clients
  uint64_t packets_dropped = 0;            // to clients, dropped because a queue was full
  uint64_t datagrams_other_context = 0;    // DATAGRAM capsules with another context ID
  uint64_t data_bytes = 0;                 // HTTP/2 DATA payload received (padding included)
  uint64_t flow_control_errors = 0;        // DATA beyond the window the server gave

  // The frames of one type (h2::FrameType value).
  std::vector<FrameEvent> FramesOf(uint8_t type) const;
};

inline constexpr size_t kMaxFrameEvents = 100000;

// What the server needs besides its options.
struct Deps {
  base::log::Logger logger;
  // The clock of the resend timer.
  base::Clock* clock = nullptr;  // RealClock() when null
  // The packet path; when null, a forwarder to the TUN device of Options::forward, or else an
  // echo answerer.
  std::shared_ptr<Answerer> answerer;
};

class Server {
 public:
  explicit Server(Options options, Deps deps = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads or generates the certificate, listens and starts accepting.
  base::Error Start();
  // Stops accepting, ends every connection and joins every thread. Idempotent.
  void Close();

  // "127.0.0.1:34567" once started.
  std::string Addr() const;
  // The certificate in use (PEM): what a client trusts.
  std::string CertPEM() const;
  const Options& options() const { return opts_; }
  // The forwarder that Start opened for Options::forward (null otherwise); Close closes it.
  std::shared_ptr<Forwarder> forwarder() const { return forwarder_; }

  Seen Snapshot() const;
  // Waits (in real time) until pred holds for what was seen; false on timeout.
  bool WaitFor(const std::function<bool(const Seen&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Sends these assignments to every open session and keeps them for later sessions; each
  // given list goes out as one capsule.
  void Assign(std::optional<std::vector<capsule::AssignedPrefix>> addresses,
              std::optional<std::vector<capsule::RouteRange>> routes,
              std::optional<std::vector<capsule::AssignedDNS>> dns = std::nullopt);
  // Sends an IP packet (as a DATAGRAM capsule) to every open session.
  void SendPacket(std::span<const uint8_t> pkt);
  // Sends raw bytes on the capsule stream of every open session (any capsule, even broken).
  void SendRaw(std::span<const uint8_t> bytes);

 private:
  friend class Session;
  friend class Conn;
  friend class H1Conn;
  friend class H2Conn;
  friend class QuicListener;

  void acceptLoop();
  void serve(uint64_t id, std::unique_ptr<base::Conn> tcp);
  // Recording (all under mu_).
  template <typename F>
  void record(F&& f) {
    {
      std::lock_guard lock(mu_);
      f(seen_);
    }
    seen_cv_.notify_all();
  }
  // The current assignments (under mu_).
  void assignments(std::vector<capsule::AssignedPrefix>& a, std::vector<capsule::RouteRange>& r,
                   std::vector<capsule::AssignedDNS>& d) const;
  void addSession(Session* s);
  void removeSession(Session* s);
  // With an address pool: one free address of each pool, now held by the caller until release.
  std::vector<capsule::AssignedPrefix> lease();
  void release(const std::vector<capsule::AssignedPrefix>& addresses);

  Options opts_;
  base::log::Logger log_;
  base::Clock* clock_;
  std::shared_ptr<Answerer> answerer_;
  std::shared_ptr<Forwarder> forwarder_;

  client::TLSServerConfig tls_;
  base::Context ctx_;          // ends every handshake when the server closes
  base::CancelFunc cancel_;
  std::string cert_pem_;
  std::unique_ptr<base::Listener> listener_;
  std::unique_ptr<QuicListener> quic_;  // HTTP/3 on the same address over UDP
  std::string addr_;
  std::thread accept_;

  mutable std::mutex mu_;
  mutable std::condition_variable seen_cv_;
  Seen seen_;                                  // guarded by mu_
  std::set<Session*> sessions_;                // guarded by mu_
  std::map<uint64_t, std::shared_ptr<Conn>> conns_;  // guarded by mu_: connections past the handshake
  std::list<std::thread> threads_;             // guarded by mu_: one per connection
  std::vector<std::thread::id> finished_;      // guarded by mu_: threads that have ended
  bool closing_ = false;                       // guarded by mu_
  uint64_t next_conn_ = 0;                     // guarded by mu_
  // The assignments handed to sessions; Assign replaces them. Guarded by mu_.
  std::vector<capsule::AssignedPrefix> addresses_;
  std::vector<capsule::RouteRange> routes_;
  std::vector<capsule::AssignedDNS> dns_;
  std::set<base::Addr> leased_;  // guarded by mu_: pool addresses held by open sessions
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace skiffgate::testserver
