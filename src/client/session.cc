#include "client/session.h"

#include <fmt/format.h>

namespace skiffgate::client {

namespace {

constexpr std::string_view kMovedPrefix = "the network moved to ";

std::optional<MovedError> findMoved(const base::Error& err) {
  if (!err) return std::nullopt;
  for (const base::Error& c : err.causes()) {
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
