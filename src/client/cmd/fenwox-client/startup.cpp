#include "client/cmd/fenwox-client/startup.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <iterator>

#include "base/flags.h"
#include "base/format.h"
#include "base/task.h"
#include "client/cmd/fenwox-client/resource_dir.h"

namespace fenwox::client::cmd::fenwox_client {

using base::Error;
using base::Result;

namespace {

// Start-up without a market client (hooks left empty) has nobody to ask "myip".
const Error ErrNoAddressSource = Error::sentinel("no market client to ask for the address");

// Step 4: the resolved resource directory.
Result<std::string> findResourceDir(const Settings& s) {
  if (s.resourcedir == "auto") {
    auto dir = AutoFindResourceDir(ProgramName, Version);
    if (!dir) return base::fail(base::wrap("Error finding resource directory: {}", dir.error()));
    return dir;
  }
  if (auto r = TestResourceDir(s.resourcedir, ProgramName, Version); !r) {
    return base::fail(base::wrapf(r.error(), "Directory [{}] is not a valid resource directory: {}", s.resourcedir,
                                  r.error()));
  }
  return s.resourcedir;
}

}  // namespace

client::OwnPorts ownPortsOf(const Settings& s) {
  auto served = [](int64_t port) { return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : uint16_t{0}; };
  return {.internal = served(s.intport), .external = served(s.extport)};
}

Result<ReceiveManagerStart> startReceiveManager(const StartupHooks& hooks) {
  const Settings& s = settings();
  const base::LineLogger& log = *hooks.log;
  ReceiveManagerStart started{std::make_shared<client::receiveman::ReceiveManager>(hooks.log), hooks.addressSource,
                              nullptr};
  // Peers must never make the node contact its own UI and API, nor its own
  // external port.
  const client::OwnPorts own = ownPortsOf(s);
  started.receiveManager->SetInternalPort(own.internal);
  started.receiveManager->SetExternalPort(own.external);
  if (s.extport < 1) {
    log.output(fmt::format("External port is {}.", s.extport));
    log.output("  -> No connections will be accepted from other hosts.\n");
    log.output("  -> Workers can only accept local jobs.\n");
    return started;
  }
  std::string address = s.extaddr;
  if (s.extaddr == "auto") {
    Result<std::string> found = hooks.addressSource ? hooks.addressSource->DetermineIpAddress()
                                                    : Result<std::string>(base::fail(ErrNoAddressSource));
    if (!found) return base::fail(base::wrap("Error auto-determining IP address: {}", found.error()));
    address = *found;
    std::weak_ptr<client::receiveman::ReceiveManager> holder = started.receiveManager;
    started.refresh = std::make_unique<AddressRefreshTask>(
        hooks.addressRefreshPeriod, address, *started.addressSource,
        [holder](const std::string& newAddress) {
          if (auto h = holder.lock()) h->SetUrlPrefix(getReceiveManagerPrefix(newAddress));
        },
        base::Logger(hooks.log));
  }
  started.receiveManager->SetUrlPrefix(getReceiveManagerPrefix(address));
  log.output(fmt::format("External address: {}\n", address));
  log.output(fmt::format("External port: {}\n", s.extport));
  return started;
}

Error waitForFirstError(ErrorQueue& errors) {
  auto first = errors.pop();
  errors.close();
  // A post that was already queued waits for its hand-over even after the
  // close; taking it lets that poster end. Pops after the close never block.
  while (errors.pop()) {
  }
  if (!first) return first.error();  // closed by someone else: report why
  return *first;
}

Result<void> runNode(std::span<const std::string> args, const StartupHooks& hooks) {
  const base::LineLogger& log = *hooks.log;

  // 1. Program, version and build label.
  log.output(fmt::format("fenwox-client {} {}", Version, BuildLabel()));

  // 2. The User-Agent of every market request.
  Settings& s = mutableSettings();
  s = defaultSettings();
  s.userAgent = marketUserAgent();
  if (hooks.setMarketUserAgent) hooks.setMarketUserAgent(s.userAgent);

  // 3. Options, in table order; errors and -h end the process with status 2.
  base::FlagSet flags(std::string(ProgramName), base::ErrorHandling::ExitOnError);
  registerFlags(flags, s);
  (void)flags.parse(args);
  if (s.version) {
    std::fputs((versionText() + "\n").c_str(), stdout);
    return base::ok();
  }
  // Parsing stops at the first argument that is not an option; the user
  // learns that the rest was not read.
  if (!flags.args().empty()) {
    std::string ignored;
    for (const auto& a : flags.args()) fmt::format_to(std::back_inserter(ignored), " {}", base::quote(a));
    log.output(fmt::format("Ignoring the arguments after the options:{}", ignored));
  }
  if (auto r = checkSettings(s); !r) return base::fail(r.error());
  if (hooks.applySettings) hooks.applySettings(s);

  // 4. Resource directory.
  auto resourceDir = findResourceDir(s);
  if (!resourceDir) return base::fail(resourceDir.error());
  s.resourceDir = *resourceDir;

  // 5. Identity.
  std::string ownAccount;
  if (hooks.loadIdentity) ownAccount = hooks.loadIdentity();

  // 6. Market base URL.
  s.marketBaseURL = normaliseMarketURL(s.fenwoxurl);
  log.output(fmt::format("Fenwox URL: {}", s.marketBaseURL));
  if (hooks.setMarketBaseURL) hooks.setMarketBaseURL(s.marketBaseURL);

  // 7.
  log.output(fmt::format("Resource directory: {}\n", s.resourceDir));

  // 8. UI templates.
  if (hooks.initTemplates) {
    if (auto r = hooks.initTemplates(s.resourceDir); !r) return base::fail(r.error());
  }

  // 9. Receive manager, with the address-refresh task where the address is automatic.
  auto receive = startReceiveManager(hooks);
  if (!receive) return base::fail(receive.error());

  // 10. The settings that matter to the user.
  log.output(fmt::format("Internal network interface for UI and workers: {}\n", s.intiface));
  log.output(fmt::format("Internal network port for UI and workers: {}\n", s.intport));
  // The own account is known once the identity store has joined (step 5).
  if (hooks.loadIdentity) log.output(fmt::format("Own Fenwox account: {}\n", ownAccount));
  log.output(fmt::format("Trusted account: {}", s.trustedAccount));
  log.output(
      fmt::format("Limiting to {} unmatched and {} transferring bids.\n", s.numUnmatchedBids, s.numTransmittingBids));

  // 11. Worker manager.
  if (hooks.createWorkerManager) hooks.createWorkerManager(s.extport < 1, receive->receiveManager.get());

  // 12. The unbuffered error queue; shared with the service tasks, which may outlive this call.
  auto errors = std::make_shared<ErrorQueue>(0);

  // 13. Services. They end only with the process, so nobody joins them. A
  // service that ends by an exception still ends the process: the node
  // never stays up without its services.
  auto serveTask = [&errors](const char* name, std::function<void()> serve) -> Result<void> {
    try {
      base::spawn(name, [errors, name, serve = std::move(serve)] {
        try {
          serve();
        } catch (const std::exception& e) {
          (void)errors->push(base::errorf("{} ended by an exception: {}", name, e.what()));
        } catch (...) {
          (void)errors->push(base::errorf("{} ended by an exception of unknown type", name));
        }
      }).detach();
    } catch (const std::exception& e) {
      return base::fail(base::errorf("Exiting because of: cannot start {}: {}", name, e.what()));
    }
    return base::ok();
  };
  if (s.intport > 0 && hooks.serveInternal) {
    if (auto r = serveTask("internal service", [errors, serve = hooks.serveInternal] { serve(*errors); }); !r) {
      return r;
    }
  }
  if (s.extport > 0 && hooks.serveExternal) {
    if (auto r = serveTask("external service",
                           [errors, serve = hooks.serveExternal, rm = receive->receiveManager] { serve(*rm, *errors); });
        !r) {
      return r;
    }
  }

  // 14. The first value posted decides how the process ends.
  Error first = waitForFirstError(*errors);
  if (!first) return base::ok();
  return base::fail(base::wrap("Exiting because of: {}", first));
}

}  // namespace fenwox::client::cmd::fenwox_client
