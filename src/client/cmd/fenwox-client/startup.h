// Start-up of the node: options, resource directory, identity, market URL,
// templates, receive manager, worker manager and the two HTTP services, in
// this order and with their log lines; then the wait for the first service
// failure.
//
// The parts that later components bring in are explicit hooks in
// `StartupHooks`, called at their place in the sequence; a hook left empty
// skips its step (main.cpp fills what exists). Start-up runs on the main task
// and writes the process-wide settings before it starts any other task.
//
// With both ports below 1 no service runs, nothing is ever posted to the
// error queue and the process waits forever: it then only keeps its identity
// and answers nobody, which is what the user asked for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/line_logger.h"
#include "client/cmd/fenwox-client/address_refresh.h"
#include "client/cmd/fenwox-client/receive_prefix.h"
#include "client/cmd/fenwox-client/settings.h"
#include "client/receiveman/receive_manager.h"
#include "client/transfer/peer_guard.h"

namespace fenwox::client::cmd::fenwox_client {

// The services post their failure here; unbuffered, so a post waits until the
// main task has taken it. "No error" posted means: end normally.
using ErrorQueue = base::BoundedQueue<base::Error>;

struct StartupHooks {
  // Step 2: the market client takes the User-Agent for every request.
  std::function<void(const std::string& userAgent)> setMarketUserAgent;
  // After parsing: the storage's log switch (log-oxel) and the activity
  // manager's token limits (num-unmatched-bids, num-transmitting-bids) and
  // own ports (ownPortsOf) join here.
  std::function<void(const Settings&)> applySettings;
  // Step 5: the identity store joins here (MustLoadOrCreateIdentity with the
  // program name and address version 0; it ends the process itself on
  // failure); returns the own account's address for the log.
  std::function<std::string()> loadIdentity;
  // Step 6: the market client takes the normalised base URL.
  std::function<void(const std::string& baseURL)> setMarketBaseURL;
  // Step 8: the UI templates (initTemplates) load from the resource directory;
  // an error stops start-up with its text.
  std::function<base::Result<void>(const std::string& resourceDir)> initTemplates;
  // Step 9: the market client's "myip" request; asked when extaddr is "auto"
  // and extport > 0. Without one, that configuration cannot start.
  std::shared_ptr<AddressSource> addressSource;
  std::chrono::nanoseconds addressRefreshPeriod = AddressRefreshPeriod;
  // Step 11: the WorkerManager joins here (local-only when extport < 1),
  // with the receive manager of step 9 for its remote sells.
  std::function<void(bool localOnly, client::receiveman::ReceiveManager* receiveManager)> createWorkerManager;
  // Step 13: serveInternal (intport > 0) and serveExternal (extport > 0), each
  // run as a task: serve until failing, then post the failure. An exception
  // that escapes one is posted for it ("<task> ended by an exception: ...").
  std::function<void(ErrorQueue& errors)> serveInternal;
  std::function<void(client::receiveman::ReceiveManager& receiveManager, ErrorQueue& errors)> serveExternal;
  // Where start-up writes its lines: the process's standard line logger.
  std::shared_ptr<const base::LineLogger> log = base::standardLineLogger();
};

// The node's own ports on this host by the settings: intport and extport,
// 0 for one that is not served. No peer may make the node contact them.
client::OwnPorts ownPortsOf(const Settings& s);

// What startReceiveManager leaves running.
struct ReceiveManagerStart {
  std::shared_ptr<client::receiveman::ReceiveManager> receiveManager;
  std::shared_ptr<AddressSource> addressSource;  // what the refresh task asks; outlives it
  std::unique_ptr<AddressRefreshTask> refresh;   // set only for an automatic address
};

// Creates the receive manager and, with an external port,
// works out the address (asking the market when extaddr is "auto", then
// refreshing it every period), sets the prefix and logs the external
// settings. Fails with "Error auto-determining IP address: <error>".
base::Result<ReceiveManagerStart> startReceiveManager(const StartupHooks& hooks);

// Takes the first value from the error queue, then closes it and drops what
// is still queued, so that no later post waits for a reader that never comes.
base::Error waitForFirstError(ErrorQueue& errors);

// Runs the whole sequence with the arguments after the program name. Option
// errors and -h end the process with status 2 (the flag set does that).
// Returns normally when a service posts "no error"; otherwise the error holds
// the line to log before ending with status 1 ("Error finding resource
// directory: ...", "Directory [...] is not a valid resource directory: ...",
// "Error auto-determining IP address: ...", "Exiting because of: ...").
base::Result<void> runNode(std::span<const std::string> args, const StartupHooks& hooks);

}  // namespace fenwox::client::cmd::fenwox_client
