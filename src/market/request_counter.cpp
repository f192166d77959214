#include "market/request_counter.h"

#include <array>
#include <atomic>
#include <memory>

namespace fenwox::market {

namespace {

// One route's counters, by status; filled on the first answer of each status.
class RouteCounters {
 public:
  RouteCounters(metrics::Registry& registry, std::string route) : registry_(registry), route_(std::move(route)) {}

  void count(int status) {
    // Statuses outside 100..599 cannot be sent; they share the first slot.
    size_t i = status >= 100 && status < 600 ? static_cast<size_t>(status - 99) : 0;
    metrics::Counter* c = counters_[i].load(std::memory_order_acquire);
    if (c == nullptr) {
      // The registry hands out the same counter to racing first answers.
      c = &registry_.counter("fenwox_market_requests_total", "Requests answered, by route and status.",
                             {{"route", route_}, {"status", std::to_string(status)}});
      counters_[i].store(c, std::memory_order_release);
    }
    c->inc();
  }

 private:
  metrics::Registry& registry_;
  const std::string route_;
  std::array<std::atomic<metrics::Counter*>, 501> counters_{};
};

// Notes the status of an answer written through it (Beast's rule: the first
// status set, 200 once the body starts without one).
class StatusNote {
 public:
  void set(int status) {
    if (status_ == 0) status_ = status;
  }
  int status(int otherwise) const { return status_ != 0 ? status_ : otherwise; }

 private:
  int status_ = 0;
};

// A deferred answer that counts its status when it completes or goes.
class CountedDeferred final : public net::DeferredAnswer {
 public:
  CountedDeferred(std::shared_ptr<net::DeferredAnswer> inner, std::shared_ptr<RouteCounters> counters, StatusNote note)
      : inner_(std::move(inner)), counters_(std::move(counters)), note_(note) {}
  ~CountedDeferred() override {
    if (!counted_) counters_->count(note_.status(500));
  }

  net::Header& header() override { return inner_->header(); }
  void writeHeader(int status) override {
    note_.set(status);
    inner_->writeHeader(status);
  }
  bool headerWritten() const override { return inner_->headerWritten(); }
  void abort() override { inner_->abort(); }
  base::Result<void> write(std::span<const char> data) override {
    note_.set(200);
    return inner_->write(data);
  }
  base::Result<void> flush() override {
    note_.set(200);
    return inner_->flush();
  }
  void complete() override {
    inner_->complete();
    if (!counted_) counters_->count(note_.status(200));
    counted_ = true;
  }
  base::Context context() const override { return inner_->context(); }

 private:
  std::shared_ptr<net::DeferredAnswer> inner_;
  std::shared_ptr<RouteCounters> counters_;
  StatusNote note_;
  bool counted_ = false;
};

// The connection's answer, passed through, with its status noted.
class CountedWriter final : public net::ResponseWriter {
 public:
  CountedWriter(net::ResponseWriter& inner, std::shared_ptr<RouteCounters> counters)
      : inner_(inner), counters_(std::move(counters)) {}

  net::Header& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    note_.set(status);
    inner_.writeHeader(status);
  }
  bool headerWritten() const override { return inner_.headerWritten(); }
  void abort() override { inner_.abort(); }
  base::Result<void> write(std::span<const char> data) override {
    note_.set(200);
    return inner_.write(data);
  }
  base::Result<void> flush() override {
    note_.set(200);
    return inner_.flush();
  }
  std::shared_ptr<net::DeferredAnswer> defer() override {
    auto answer = inner_.defer();
    if (!answer) return answer;
    deferred_ = true;
    return std::make_shared<CountedDeferred>(std::move(answer), counters_, note_);
  }

  // Counts the answer unless it was handed over (it counts itself then).
  void finish() {
    if (!deferred_) counters_->count(note_.status(200));
  }

 private:
  net::ResponseWriter& inner_;
  std::shared_ptr<RouteCounters> counters_;
  StatusNote note_;
  bool deferred_ = false;
};

}  // namespace

net::Handler countRequests(metrics::Registry& registry, std::string route, net::Handler handler) {
  auto counters = std::make_shared<RouteCounters>(registry, std::move(route));
  return [counters, handler = std::move(handler)](net::ResponseWriter& w, net::Request& r) {
    CountedWriter counted(w, counters);
    handler(counted, r);
    counted.finish();
  };
}

}  // namespace fenwox::market
