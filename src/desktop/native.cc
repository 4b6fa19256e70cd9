// Native split routing: the slot of each tunnel device, shared by every host of the process
// under one lock. The routes installed per slot are the native package's.

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "desktop/desktop_internal.h"

namespace skiffgate::desktop {

namespace {

std::mutex slotMu;
std::map<std::string, int, std::less<>> slots;  // guarded by slotMu

}  // namespace

int slotOf(std::string_view dev) {
  std::lock_guard lock(slotMu);
  if (auto it = slots.find(dev); it != slots.end()) return it->second;
  std::set<int> taken;
  for (const auto& [name, slot] : slots) taken.insert(slot);
  int slot = 1;
  while (taken.count(slot) != 0) slot++;
  slots.emplace(std::string(dev), slot);
  return slot;
}

std::optional<int> findSlot(std::string_view dev) {
  std::lock_guard lock(slotMu);
  if (auto it = slots.find(dev); it != slots.end()) return it->second;
  return std::nullopt;
}

void freeSlot(std::string_view dev) {
  std::lock_guard lock(slotMu);
  if (auto it = slots.find(dev); it != slots.end()) slots.erase(it);
}

}  // namespace skiffgate::desktop
