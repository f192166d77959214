#include "client/cmd/fenwox-client/address_refresh.h"

#include <exception>

#include "base/fault.h"

namespace fenwox::client::cmd::fenwox_client {

void refreshAddress(AddressSource& source, std::string& address, const ApplyAddress& apply, const base::Logger& log) {
  base::Result<std::string> answer;
  // An exception (a malformed answer of the market, say) is one more failed
  // refresh: it must not end the refresh task, which would keep a stale
  // address for ever.
  try {
    answer = source.DetermineIpAddress();
  } catch (const std::exception& e) {
    answer = base::fail(base::errorf("Unexpected exception: {}", e.what()));
  } catch (...) {
    answer = base::fail(base::Error::make("Unexpected exception of unknown type"));
  }
  if (!answer) {
    log.Printf("Ignoring failure to determine IP address: {}", answer.error());
    return;
  }
  if (*answer == address) {
    log.Printf("Client IP address still {}", address);
    return;
  }
  log.Printf("New IP address: {}", *answer);
  apply(*answer);
  address = std::move(*answer);
}

AddressRefreshTask::AddressRefreshTask(std::chrono::nanoseconds period, std::string address, AddressSource& source,
                                       ApplyAddress apply, base::Logger log)
    : source_(source), apply_(std::move(apply)), log_(std::move(log)) {
  if (period <= std::chrono::nanoseconds::zero()) base::fault("address refresh period must be positive");
  task_ = base::spawn("address refresh", [this, period, address = std::move(address)]() mutable {
    run(period, std::move(address));
  });
}

AddressRefreshTask::~AddressRefreshTask() {
  stop_.fire();
  task_.join();
}

void AddressRefreshTask::run(std::chrono::nanoseconds period, std::string address) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + period;
  while (!stop_.waitFor(next - Clock::now())) {
    refreshAddress(source_, address, apply_, log_);
    // Like a ticker: keep the cadence, drop the ticks a slow refresh missed.
    next += period;
    auto now = Clock::now();
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
}

}  // namespace fenwox::client::cmd::fenwox_client
