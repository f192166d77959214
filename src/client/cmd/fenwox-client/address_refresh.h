// The address-refresh task: while the node finds its external address
// automatically, it asks the market service for it again every 15 minutes
// and moves the receive manager's URL prefix when the address changes.
//
// `AddressSource` is what the task asks; the market client's "myip" request
// implements it, tests use a fake. The remembered address belongs to the task
// alone; the prefix is handed to the receive manager through `applyAddress`.
// The node never stops the task; destroying the AddressRefreshTask stops it
// and waits until it has ended (tests rely on that).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "base/signal.h"
#include "base/task.h"

namespace fenwox::client::cmd::fenwox_client {

// The node's public address as the market service sees it.
class AddressSource {
 public:
  virtual ~AddressSource() = default;
  // The address text exactly as received (the market's "myip" answer, at most 120 bytes).
  virtual base::Result<std::string> DetermineIpAddress() = 0;
};

inline constexpr std::chrono::minutes AddressRefreshPeriod{15};

// Makes the receive manager use a new address (sets its prefix for it).
using ApplyAddress = std::function<void(const std::string& address)>;

// One refresh: asks `source`; on failure logs "Ignoring failure to determine
// IP address: <error>" and changes nothing; an answer equal to `address` byte
// for byte logs "Client IP address still <address>"; any other logs "New IP
// address: <new>", calls `apply` with it and remembers it in `address`.
void refreshAddress(AddressSource& source, std::string& address, const ApplyAddress& apply, const base::Logger& log);

class AddressRefreshTask {
 public:
  // Starts the task; the first refresh comes one `period` after the start,
  // then one per period (ticks missed while a refresh is slow are dropped).
  // `source` must outlive the task.
  AddressRefreshTask(std::chrono::nanoseconds period, std::string address, AddressSource& source,
                     ApplyAddress apply, base::Logger log = base::Logger::Root());
  ~AddressRefreshTask();
  AddressRefreshTask(const AddressRefreshTask&) = delete;
  AddressRefreshTask& operator=(const AddressRefreshTask&) = delete;

 private:
  void run(std::chrono::nanoseconds period, std::string address);

  AddressSource& source_;
  ApplyAddress apply_;
  base::Logger log_;
  base::Signal stop_;
  base::Task task_;  // last: started once everything it uses exists
};

}  // namespace fenwox::client::cmd::fenwox_client
