// Small helpers shared by the base package's tests.
#pragma once

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace skiffgate::base {

// The number of descriptors this process has open.
inline int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// A text's bytes, for the byte-oriented calls.
inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A moment that has already passed.
inline TimePoint Past() { return std::chrono::steady_clock::now() - std::chrono::seconds(1); }

// The vectors Go's standard library wrote into testdata/go/NAME.
inline nlohmann::json LoadVectors(const char* name) {
  std::ifstream f(std::string(SKIFF_TESTDATA) + "/go/" + name);
  EXPECT_TRUE(f.good()) << name;
  return nlohmann::json::parse(f);
}

}  // namespace skiffgate::base
