// HoldingRecord: one bid or transaction of a ScriptedMarket served as a
// market that holds polls does, or (holds = false) as one that ignores the
// preference. A GET with "Accept: application/json" whose "If-None-Match"
// names the current version and that carries "Prefer: wait=N" is held until
// the test changes the record (answered 200 with the new version) or ends
// the market's wait (`endWaits`, answered 304), and at most N seconds; both
// answers say "Preference-Applied: wait=N". Any other GET is answered at
// once: 304 when "If-None-Match" names the current version, else 200.
//
// Every answer carries the record's "ETag". The test reads when each poll
// arrived and was answered, and how many are held now. Test-only;
// thread-safe. The script shares its state with this object, so a
// connection task may still run it after the object is gone: it then
// answers at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/protocol/scripted_market.h"

namespace fenwox::common::protocol::testing {

class HoldingRecord {
 public:
  using Clock = std::chrono::steady_clock;

  // Serves `path` of `market` with `json` as version "v1".
  HoldingRecord(ScriptedMarket& market, std::string path, std::string json, bool holds)
      : state_(std::make_shared<State>()) {
    state_->json = std::move(json);
    state_->holds = holds;
    market.on(std::move(path), [s = state_](net::ResponseWriter& w, const ScriptedMarket::Seen& seen) {
      serve(*s, w, seen);
    });
  }
  ~HoldingRecord() {
    std::lock_guard g(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
  }
  HoldingRecord(const HoldingRecord&) = delete;
  HoldingRecord& operator=(const HoldingRecord&) = delete;

  // The entity tag of the current version ("\"v1\"", "\"v2\"", ...).
  std::string etag() const {
    std::lock_guard g(state_->mutex);
    return tagOf(state_->version);
  }
  // A new version of the record: held polls answer it.
  void change(std::string json) {
    std::lock_guard g(state_->mutex);
    state_->json = std::move(json);
    ++state_->version;
    state_->changed.notify_all();
  }
  // The market's wait is over for every poll held now: each answers 304.
  void endWaits() {
    std::lock_guard g(state_->mutex);
    ++state_->waitsEnded;
    state_->changed.notify_all();
  }
  // Polls held now.
  size_t held() const {
    std::lock_guard g(state_->mutex);
    return state_->heldNow;
  }
  // Waits until one poll is held and `arrived` GETs arrived in all (0: any
  // number); false after `limit`.
  bool awaitHeld(size_t arrived = 0, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mutex);
    return state_->observed.wait_for(lock, limit, [&] {
      return state_->heldNow == 1 && (arrived == 0 || state_->arrivals.size() == arrived);
    });
  }
  // When each GET arrived and was answered (or given up), in arrival order;
  // an answer not yet given is the zero time point.
  std::vector<Clock::time_point> arrivals() const {
    std::lock_guard g(state_->mutex);
    return state_->arrivals;
  }
  std::vector<Clock::time_point> answers() const {
    std::lock_guard g(state_->mutex);
    return state_->answers;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;   // bound to mutex: the record or its waits changed
    mutable std::condition_variable observed;  // bound to mutex: a poll was held
    std::string json;                 // guarded by mutex
    int version = 1;                  // guarded by mutex
    int waitsEnded = 0;               // guarded by mutex
    size_t heldNow = 0;               // guarded by mutex
    bool holds = true;
    bool closed = false;  // guarded by mutex
    std::vector<Clock::time_point> arrivals, answers;  // guarded by mutex
  };

  static std::string tagOf(int version) { return "\"v" + std::to_string(version) + "\""; }

  // The N of "Prefer: wait=N", or 0.
  static int preferredWait(const net::Header& h) {
    std::string v = h.get("Prefer");
    if (v.rfind("wait=", 0) != 0) return 0;
    int n = 0;
    auto [end, ec] = std::from_chars(v.data() + 5, v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() ? n : 0;
  }

  static void serve(State& s, net::ResponseWriter& w, const ScriptedMarket::Seen& seen) {
    std::unique_lock lock(s.mutex);
    size_t index = s.arrivals.size();
    s.arrivals.push_back(Clock::now());
    s.answers.emplace_back();
    const std::string asked = seen.header.get("If-None-Match");
    const int wait = s.holds ? preferredWait(seen.header) : 0;
    bool held = false;
    if (wait > 0 && asked == tagOf(s.version) && !s.closed) {
      held = true;
      ++s.heldNow;
      s.observed.notify_all();
      const int version = s.version, ended = s.waitsEnded;
      s.changed.wait_for(lock, std::chrono::seconds(wait),
                         [&] { return s.closed || s.version != version || s.waitsEnded != ended; });
      --s.heldNow;
    }
    const std::string tag = tagOf(s.version);
    const std::string json = s.json;
    s.answers[index] = Clock::now();
    lock.unlock();
    w.header().set("ETag", tag);
    if (held) w.header().set("Preference-Applied", "wait=" + std::to_string(wait));
    if (asked == tag) {
      w.writeHeader(304);
      return;
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    (void)base::writeString(w, json);
  }

  std::shared_ptr<State> state_;
};

}  // namespace fenwox::common::protocol::testing
