#pragma once
// The server's HTTP/3 side: QUIC (the client package's quicConn in its server role) on the UDP
// port of the same address as the TCP listener. Each CONNECT-IP request is answered with the
// same assignments and faults as over TCP, and runs the same Session: the request stream's
// DATA and the HTTP datagrams (as DATAGRAM capsules) make its byte stream; what the session
// writes goes back as DATA, except DATAGRAM capsules, which leave as HTTP datagrams. After a
// millisecond without the client's bytes, the connection's thread offers the next ones to the
// session itself (Stream::OfferTo) while its reading thread waits: a lone packet then reaches
// the device, and its answer the send queue, on that one thread.
//
// For races, the options can keep UDP closed (no_udp), drop every datagram (drop_udp), hold the
// port while refusing every client with port unreachable (refuse_udp), or hold a new client's
// first packets back for a while (quic_handshake_delay).
//
// The socket sends the connections' bursts with UDP_SEGMENT and receives with UDP_GRO, as the
// client does (quic_udp.h; each can be turned off from the environment, see README.md).
//
// Connections are told apart by the client's address and port (no migration on loopback).
// Each connection also gets a socket of its own on the listener's address, connected to its
// client, which its thread reads and sends on directly; the listener sees a client's packets
// only until that socket exists.
// Thread safety: Start once, Close once, from the server's own Start and Close.

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "client/quic_conn.h"
#include "testserver/tls.h"

namespace skiffgate::testserver {

class Server;

class QuicListener {
 public:
  QuicListener(Server& srv, const Certificate& cert);
  ~QuicListener();
  QuicListener(const QuicListener&) = delete;
  QuicListener& operator=(const QuicListener&) = delete;

  // Opens the UDP side on address ("127.0.0.1:port") as the options say.
  base::Error Start(const std::string& address);
  // Closes every connection and joins every thread.
  void Close();

  struct Conn;

 private:
  void loop();
  void accept(const std::string& key, const std::vector<std::vector<uint8_t>>& pkts,
              const base::AddrPort& from);
  // A socket of a new connection's own for the client at peer; empty when it cannot be made.
  base::UniqueFd connectedSocket(const base::AddrPort& peer);

  Server& srv_;
  Certificate cert_;
  client::Credentials creds_;
  std::shared_ptr<const std::vector<uint8_t>> ticket_key_;
  base::UniqueFd fd_;
  client::udpSender sender_;  // shared by the connections' threads
  base::UniqueFd wake_;
  base::AddrPort local_;
  std::thread thread_;
  bool closed_ = false;

  // Owned by the loop's thread until Close.
  std::map<std::string, std::shared_ptr<Conn>> conns_;
  struct Held {
    std::chrono::steady_clock::time_point until;
    base::AddrPort from;
    std::vector<std::vector<uint8_t>> pkts;
  };
  std::map<std::string, Held> held_;
};

}  // namespace skiffgate::testserver
