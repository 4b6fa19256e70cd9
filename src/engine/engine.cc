#include "engine/engine.h"

namespace skiffgate::engine {

Engine::Engine() : rng_(std::random_device{}()) {}

Engine::~Engine() {
  // Sending tasks of devices end when their device is closed (the host's Close in teardown);
  // closing again is harmless, and joining keeps them from outliving the engine.
  for (auto& t : devTasks_) (void)t.dev->Close();
  devTasks_.clear();
}

}  // namespace skiffgate::engine
