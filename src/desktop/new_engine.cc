// NewEngine: one tunnel configuration turned into an engine with a desktop host.

#include "desktop/desktop.h"

namespace skiffgate::desktop {

namespace {

#if defined(__linux__)
// SO_MARK and multi-queue TUN devices.
constexpr bool kMarks = true;
constexpr bool kMultiQueue = true;
#else
// Without Linux the two limits differ in effect: a nonzero Mark fails NewEngine, while Queues
// above 1 only logs a warning.
constexpr bool kMarks = false;
constexpr bool kMultiQueue = false;
#endif

}  // namespace

// The checks run from configuration to password, mark and trust, and the first failure returns
// before a host or dialer exists.
base::Result<std::unique_ptr<engine::Engine>> NewEngine(const conf::Config& config,
                                                        std::string_view password,
                                                        bool allowFiles,
                                                        const base::log::Logger& logger) {
  RETURN_IF_ERROR(config.Validate());
  // An empty argument counts as not given, so it falls back to config.Password and cannot blank
  // it.
  std::string pass(password.empty() ? std::string_view(config.Password) : password);
  if (pass.empty()) return base::Error::New("no password");
  if (config.Mark != 0 && !kMarks) {
    return base::Error::New("[Interface] Mark: firewall marks are supported on Linux only");
  }
  ASSIGN_OR_RETURN(conf::Trust trust, config.TLSConfig(allowFiles));

  // 0 means unset and becomes 1 without a warning; off Linux, 4 is logged and then lowered to 1.
  int queues = config.Queues == 0 ? 1 : config.Queues;
  if (queues > 1 && !kMultiQueue) {
    logger.Warn("Queues: this platform's TUN devices have one queue; using 1",
                base::log::Int("queues", queues));
    queues = 1;
  }

  auto host = std::make_shared<Host>();
  // osSys::OpenDevice takes this name as a request for the next free unit.
  host->Name = "utun";
  host->Queues = queues;
  host->Interface = config.BindInterface;
  host->Mark = config.Mark;
  host->Logger = logger;

  auto dialer = std::make_shared<client::Dialer>();
  dialer->Server = config.URL;
  dialer->Client = config.Client;
  dialer->Password = pass;
  client::TLSClientConfig tls;
  tls.Trust = trust.credentials;
  dialer->TLSConfig = tls;
  dialer->Transport = config.Transport;

  auto e = std::make_unique<engine::Engine>();
  e->Dialer = std::move(dialer);
  e->Host = std::move(host);
  e->MTU = config.MTU;
  // An unset AllowedRoutes leaves the choice to the server, so an empty list must not be assigned
  // here.
  if (!config.AllowedRoutes.empty()) e->AllowedRoutes = config.AllowedRoutes;
  e->NoServerRoutes = config.NoServerRoutes;
  e->NoDNS = config.NoDNS;
  e->OwnDNS = config.DNS;
  e->Logger = logger;
  return e;
}

}  // namespace skiffgate::desktop
