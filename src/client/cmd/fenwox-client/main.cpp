// fenwox-client: the client node of the Fenwox marketplace.
//
// The entry wires the components that exist into start-up (startup.h) and
// turns its outcome into the exit status. The node then runs until a service
// fails; there is no other way out.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/line_logger.h"
#include "client/cmd/fenwox-client/external_service.h"
#include "client/cmd/fenwox-client/market_address_source.h"
#include "client/cmd/fenwox-client/resource_dir.h"
#include "client/cmd/fenwox-client/startup.h"
#include "client/cmd/fenwox-client/web/node_services.h"
#include "client/cmd/fenwox-client/web/ui.h"
#include "common/identity/identity.h"
#include "common/protocol/service.h"
#include "oxel/log.h"

namespace fc = fenwox::client::cmd::fenwox_client;

namespace {

// The services may still run: end the process at once, as a failed node must,
// instead of tearing down objects that running tasks still use.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // The executable's location as it is when the process starts.
  (void)fc::executableDir();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  fc::StartupHooks hooks;
  // Components join start-up here as they arrive (see StartupHooks): the
  // market client (User-Agent, base URL, "myip"), the storage's log switch
  // and the token limits, the identity store, the UI templates, the worker
  // manager, and the internal and external services.

  // The identity, the UI templates, the worker manager and the internal
  // service. The process-wide objects live until the process ends.
  static fenwox::client::cmd::fenwox_client::web::NodeServices node;
  hooks.setMarketUserAgent = [](const std::string& agent) { fenwox::common::protocol::setUserAgent(agent); };
  hooks.applySettings = [](const fc::Settings& s) {
    fenwox::oxel::SetLogOxel(s.logOxel);
    node.activities().SetTokenLimits(s.numUnmatchedBids, s.numTransmittingBids);
    node.activities().SetOwnPorts(fc::ownPortsOf(s));
  };
  hooks.setMarketBaseURL = [](const std::string& url) { fenwox::common::protocol::setServiceURL(url); };
  // extaddr auto: the market's "myip", at start-up and every 15 minutes.
  hooks.addressSource = std::make_shared<fc::MarketAddressSource>();
  hooks.loadIdentity = [] {
    // Several nodes with their own identities run side by side, each with a -datadir.
    const std::string& dir = fc::settings().datadir;
    node.setIdentity(dir.empty() ? fenwox::common::identity::MustLoadOrCreateIdentity(fc::ProgramName, 0)
                                 : fenwox::common::identity::MustLoadOrCreateIdentityIn(dir, 0));
    return node.identity()->GetAddress();
  };
  hooks.initTemplates = [](const std::string& resourceDir) {
    return fenwox::client::cmd::fenwox_client::web::initTemplates(resourceDir);
  };
  hooks.createWorkerManager = [](bool localOnly, fenwox::client::receiveman::ReceiveManager* receiveManager) {
    node.createWorkerManager(localOnly, receiveManager);
  };
  hooks.serveInternal = [](fc::ErrorQueue& errors) {
    const fc::Settings& s = fc::settings();
    node.serve(errors, {.iface = s.intiface, .port = s.intport, .identity = {}, .resourceDir = s.resourceDir,
                        .marketBaseURL = s.marketBaseURL, .trustedAccount = s.trustedAccount});
  };

  hooks.serveExternal = [](fenwox::client::receiveman::ReceiveManager& receiveManager, fc::ErrorQueue& errors) {
    fc::serveExternal(receiveManager, errors, fc::settings().extport, fc::settings().extiface);
  };

  auto result = fc::runNode(args, hooks);
  if (!result) {
    fenwox::base::logLine(result.error().message());
    endProcess(1);
  }
  endProcess(0);
}
