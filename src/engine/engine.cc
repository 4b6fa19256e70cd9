#include "engine/engine.h"

namespace skiffgate::engine {

Engine::Engine() : rng_(std::random_device{}()) {}

Engine::~Engine() {
  // Sending tasks of devices end when their device is closed (the host's Close in teardown);
  // joining here keeps them from outliving the engine.
  devTasks_.clear();
}

}  // namespace skiffgate::engine
