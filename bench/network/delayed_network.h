// DelayedNetwork: hosts for the benchmark's market and nodes, each in a
// network namespace of its own (support/net_namespace.h), on one Ethernet
// segment whose every packet is delayed on its way: host i has the address
// 10.77.x.y/16 (x.y = i + 1), so the first is 10.77.0.1.
//
// This kernel has no netem, so the delay is made in user space with VDE:
// a host's tap device (tap0, inside its namespace) is attached to a small
// switch of its own (vde_switch -t tap0, run inside the namespace), and one
// wirefilter per host joins that switch to the central switch, delaying
// only what the host sends (-d LR<ms>). A packet from one host to another
// thus passes one delay, whichever way it goes: the round trip between two
// hosts is twice the delay. Per host that is a namespace, a tap and two
// processes; the central switch is one process that forwards every frame
// on one thread, which bounds the traffic, not the hosts (its ports are
// made to fit); addresses allow 65,533 hosts.
//
// Everything is removed when the object goes: its processes are killed
// (and die with the benchmark, testing::spawnChild), the namespaces and
// with them the taps go once their last process is gone, and the switches'
// sockets are in a scratch folder that is removed too (also on an interrupt:
// support/interrupt_cleanup.h). Nothing is named outside that folder. The
// helpers read their standard input as a console and end at its end, so it
// is a FIFO this object holds open: they end with the benchmark whatever
// ends it. Set-up failures throw std::runtime_error with the output of the
// process that failed. Needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN) and vde2.
// Built and destroyed by one thread; the hosts' namespaces may be entered
// from any thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/interrupt_cleanup.h"
#include "support/net_namespace.h"
#include "support/parallel.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fenwox::bench::network {

class DelayedNetwork {
 public:
  // `hosts` hosts whose packets are delayed by `delayMs` each way.
  DelayedNetwork(size_t hosts, int delayMs) : delayMs_(delayMs), dir_("delayed-network"), folder_(dir_.path()) {
    if (hosts == 0 || hosts > 65533) throw std::invalid_argument("between 1 and 65,533 hosts");
    const std::string fifo = dir_ / "console";
    if (::mkfifo(fifo.c_str(), 0600) != 0 || (console_.fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
      throw std::runtime_error("cannot make the helpers' console FIFO in " + dir_.path());
    }
    central_ = helper({"vde_switch", "-s", dir_ / "switch", "-n", std::to_string(hosts + 4)});
    awaitSwitch(dir_ / "switch", *central_);
    hosts_.resize(hosts);
    parallelFor(hosts, 16, [&](size_t i) { start(i); });
  }
  ~DelayedNetwork() {
    // The delays first, so that no switch sees a peer vanish mid-frame.
    for (auto& h : hosts_) h.wirefilter.reset();
    for (auto& h : hosts_) h.sw.reset();
    central_.reset();
  }
  DelayedNetwork(const DelayedNetwork&) = delete;
  DelayedNetwork& operator=(const DelayedNetwork&) = delete;

  size_t size() const { return hosts_.size(); }
  int delayMs() const { return delayMs_; }
  // The address of host `i` ("10.77.0.1" for the first).
  const std::string& address(size_t i) const { return hosts_.at(i).address; }
  // Host `i`'s namespace: enter it to start a process there or to connect
  // from there.
  const NetNamespace& host(size_t i) const { return *hosts_.at(i).ns; }

 private:
  // The FIFO's writing end, open while the helpers run.
  struct Console {
    int fd = -1;
    ~Console() {
      if (fd >= 0) ::close(fd);
    }
  };

  struct Host {
    std::string address;
    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<fenwox::testing::Process> sw, wirefilter;
  };

  // `argv` started with the console FIFO as its standard input.
  std::unique_ptr<fenwox::testing::Process> helper(const std::vector<std::string>& argv) const {
    std::vector<std::string> sh = {"sh", "-c", "exec \"$@\" <\"$0\"", dir_ / "console"};
    sh.insert(sh.end(), argv.begin(), argv.end());
    return std::make_unique<fenwox::testing::Process>(sh);
  }

  // Waits until the switch whose socket folder is `path` has made its
  // control socket: it announces nothing, so the path is looked at until
  // it is there (a few milliseconds).
  static void awaitSwitch(const std::string& path, fenwox::testing::Process& sw) {
    const std::string ctl = path + "/ctl";
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); !std::filesystem::exists(ctl);) {
      if (std::chrono::steady_clock::now() > end || sw.output().find("vde_switch:") != std::string::npos) {
        throw std::runtime_error("the switch " + path + " did not start:\n" + sw.output());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void start(size_t i) {
    Host& h = hosts_[i];
    h.address = "10.77." + std::to_string((i + 1) / 256) + "." + std::to_string((i + 1) % 256);
    h.ns = std::make_unique<NetNamespace>();
    const std::string name = "host-" + std::to_string(i);
    {
      auto inside = h.ns->enter();
      // The tap is made before its switch attaches to it, so that it has
      // its address and is up before any packet can pass.
      const std::string batch = dir_ / (name + ".ip");
      std::ofstream(batch) << "link set lo up\n"
                           << "tuntap add dev tap0 mode tap\n"
                           << "addr add " << h.address << "/16 dev tap0\n"
                           << "link set tap0 up\n";
      auto [status, out] = fenwox::testing::run({"ip", "-batch", batch});
      if (status != 0) throw std::runtime_error("setting up " + name + " failed:\n" + out);
      h.sw = helper({"vde_switch", "-s", dir_ / name, "-n", "4", "-t", "tap0"});
    }
    awaitSwitch(dir_ / name, *h.sw);
    h.wirefilter = helper({"wirefilter", "-d", "LR" + std::to_string(delayMs_), "-v", dir_ / name + ":" + dir_ / "switch"});
    if (!h.wirefilter->waitFor("starting", std::chrono::seconds(20))) {
      throw std::runtime_error("the delay of " + name + " did not start:\n" + h.wirefilter->output());
    }
  }

  const int delayMs_;
  fenwox::testing::TempDir dir_;
  InterruptCleanup::Folder folder_;
  Console console_;
  std::unique_ptr<fenwox::testing::Process> central_;
  std::vector<Host> hosts_;
};

}  // namespace fenwox::bench::network
