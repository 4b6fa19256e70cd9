// Every test binary of the widget layer runs on one desktop (Xvfb and a private session bus),
// started before the first test, with the layer initialised on the main thread.

#include "app/toolkit/testing/desktop.h"

namespace {
const bool kDesktopInstalled = (skiffgate::app::toolkit::testing::InstallDesktopEnvironment(), true);
}  // namespace
