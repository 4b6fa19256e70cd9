// A few seconds of the daemon's load test: 60 control clients subscribing and hanging up at
// random while a tunnel connects and disconnects. The daemon must answer every "status" within
// the bound, lose no client, end every tunnel, hold no descriptor or thread afterwards, and keep
// exactly the newest 2000 log records. RSS is only reported here: a few seconds are too short
// for a plateau (the 60-s run of bench/daemon_load.cc checks it).

#include <unistd.h>

#include <gtest/gtest.h>

#include "bench/daemon_load.h"

namespace skiffgate::bench {
namespace {

TEST(DaemonLoad, ShortRunKeepsAnsweringAndLeaksNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  LoadOptions o;
  o.duration_s = 5;
  o.clients = 60;
  o.rss_growth_pct = -1;
  o.tag = "skdlt";
  o.net = "10.203.23";
  int rc = RunLoad(o);
  if (rc == 2) GTEST_SKIP() << "could not set up the daemon and its namespaces";
  EXPECT_EQ(rc, 0) << "see the failures printed above";
}

}  // namespace
}  // namespace skiffgate::bench
