// The daemon's load test from the command line; see daemon_load.h.
// Usage: daemon_load [-duration SECONDS] [-clients N] [-bound MS] [-rss-growth PERCENT] [-keep]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/daemon_load.h"

// Turns the flags into a LoadOptions, starting from its defaults, and exits with RunLoad's result;
// bad usage gives 2, so 1 is left for a failed run.
int main(int argc, char** argv) {
  skiffgate::bench::LoadOptions o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Moves i onto the value, so the loop's own step then skips it: with "-clients 50" at i = 1 it
    // returns argv[2] and parsing resumes at 3.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "daemon_load: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-duration") {
      o.duration_s = std::atoi(value());
    } else if (a == "-clients") {
      o.clients = std::atoi(value());
    } else if (a == "-bound") {
      o.bound_ms = std::atoi(value());
    } else if (a == "-rss-growth") {
      o.rss_growth_pct = std::atof(value());
    } else if (a == "-keep") {
      o.keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: daemon_load [-duration SECONDS] [-clients N] [-bound MS] "
                   "[-rss-growth PERCENT] [-keep]\n");
      return 2;
    }
  }
  // atoi gives 0 for text without a number, so "-duration abc" stops here.
  if (o.duration_s <= 0 || o.clients < 0 || o.bound_ms <= 0) {
    std::fprintf(stderr, "daemon_load: -duration and -bound must be positive\n");
    return 2;
  }
  return skiffgate::bench::RunLoad(o);
}
