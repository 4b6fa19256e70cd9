/*
 * Turns a refused request into an error and finds the new URL again in such an error, and supplies
 * the default batch calls of a session. The URL travels only inside the error text, so findMoved
 * depends on the exact wording of MovedError::text. The batch defaults go through WritePacket and
 * ReadPacket.
 */
#include "client/session.h"

#include <fmt/format.h>

#include <algorithm>

namespace skiffgate::client {

namespace {

constexpr std::string_view kMovedPrefix = "the network moved to ";

std::optional<MovedError> findMoved(const base::Error& err) {
  if (!err) return std::nullopt;
  for (const base::Error& c : err.causes()) {
    // Both tests are needed: a wrapper's text may begin with "client: ", while plain text without
    // the sentinel proves nothing.
    if (c.same(ErrMoved) && err.text().starts_with(kMovedPrefix)) {
      return MovedError{err.text().substr(kMovedPrefix.size())};
    }
  }
  for (const base::Error& c : err.causes()) {
    if (auto m = findMoved(c)) return m;
  }
  return std::nullopt;
}

}  // namespace

void Session::WritePackets(std::span<const std::span<const uint8_t>> pkts,
                           std::vector<uint8_t>& reply, const NotSentFunc& not_sent) {
  for (size_t i = 0; i < pkts.size(); i++) {
    // Otherwise an earlier packet's answer could be reported for this one.
    reply.clear();
    base::Error err = WritePacket(pkts[i], &reply);
    if (err || !reply.empty()) not_sent(i, err, reply);
  }
}

base::Result<size_t> Session::ReadPackets(std::span<uint8_t> buf,
                                          std::span<std::span<const uint8_t>> out) {
  // Returning before the read keeps a packet from being consumed with nowhere to put it.
  if (out.empty()) return size_t{0};
  ASSIGN_OR_RETURN(size_t n, ReadPacket(buf));
  out[0] = buf.first(std::min(n, buf.size()));
  return size_t{1};
}

std::optional<MovedError> AsMovedError(const base::Error& err) { return findMoved(err); }

base::Error notVPN(int status) {
  return base::Error::Wrap(fmt::format("{} (status {})", ErrNotVPN.text(), status), ErrNotVPN);
}

base::Error refused(int status, std::string_view moved) {
  if (status == 308 && !moved.empty() && ServerHost(moved).ok()) {
    return MovedError{std::string(moved)}.error();
  }
  return notVPN(status);
}

}  // namespace skiffgate::client
