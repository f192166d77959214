// The buy endpoint: one request is one buy, answered with the result's
// download path once the buy is done.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/line_logger.h"
#include "base/scope_guard.h"
#include "client/buy/buy_activity.h"
#include "client/buy/new_buy.h"
#include "client/cmd/fenwox-client/web/handlers.h"
#include "client/cmd/fenwox-client/web/running_buys.h"
#include "client/transfer/piped_ingest.h"
#include "net/message/multipart_reader.h"
#include "net/message/request_form.h"
#include "net/reply.h"
#include "net/server.h"
#include "oxel/key.h"

namespace fenwox::client::cmd::fenwox_client::web {

namespace {

// The reason a buy ends with when its request's context ends: the service
// closing, or else the program that went away.
base::Error reasonOfRequestEnd(const net::Request& r) {
  return r.context.err().is(net::ErrServerClosed) ? client::ErrNodeStopping : client::ErrProgramGaveUp;
}

// The work source, noting whether a read of it failed (other than at its end).
struct RecordingReader final : base::Reader {
  explicit RecordingReader(base::Reader& in) : in(in) {}
  base::Result<size_t> read(std::span<char> buf) override {
    auto n = in.read(buf);
    if (!n && !n.error().is(base::ErrEOF)) failed = true;
    return n;
  }
  base::Reader& in;
  bool failed = false;
};

// Runs `buy` on the received `work` and answers with the result's download
// path, or with the buy's error. The buy's waits end when its program goes
// away or the service stops, and its error then says which.
void buyAndAnswer(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r, const base::Logger& log,
                  client::BuyActivity& buy, oxel::File& work) {
  const base::Context ctx;
  base::StopHook requestEnded = r.context.onCancel([&] { ctx.cancel(reasonOfRequestEnd(r)); });
  std::optional<RunningBuys::Entry> running;
  base::StopHook stopping;
  if (env.buys) {
    running.emplace(*env.buys);
    stopping = env.buys->stopping().onCancel([&] { ctx.cancel(client::ErrNodeStopping); });
  }
  auto result = buy.PerformBuy(ctx, log, work);
  if (!result) {
    net::writeError(w, result.error().message(), 500);
    log.Printf("Error receiving result from Fenwox network: {}", result.error());
    return;
  }
  std::string location = "/file/" + (*result)->Key().String();
  (*result)->Dispose();
  net::redirect(w, r, location, 303);
}

}  // namespace

void handleBuy(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r) {
  std::string article = r.path.size() >= 5 ? r.path.substr(5) : std::string();
  env.logf("Handling buy for {} from {}", base::quote(article), r.remoteAddr);
  if (r.method != "POST") {
    net::writeError(w, "Method not allowed", 405);
    return;
  }

  // The price comes from the query only; the body is the work.
  std::optional<client::Money> price;
  auto query = net::message::ParseRequestQuery(r);
  if (!query) {
    net::writeError(w, query.error().message(), 400);
    return;
  }
  if (std::string text = query->Get("price"); !text.empty()) {
    client::Money m;
    if (auto p = m.Parse(text); !p) {
      net::writeError(w, p.error().message(), 500);
      return;
    }
    price = m;
  }

  // The work source: the "data" part of a multipart body, or the whole body.
  base::Reader* source = r.body.get();
  std::unique_ptr<net::message::MultipartReader> multipart;
  if (auto mr = net::message::NewRequestMultipartReader(r, true); mr) {
    multipart = std::move(*mr);
    while (true) {
      auto part = multipart->NextPart();
      if (!part) {
        net::writeError(w, part.error().message(), 500);
        env.logf("Error iterating through multipart content: {}", part.error());
        return;
      }
      if ((*part)->FormName() == "data") {
        source = *part;
        break;
      }
      env.logf("Skipping form part {}", (*part)->describe());
    }
  }

  // Listed from here on, but matched with a sell and cleared only once
  // PerformBuy has the complete work: a slow or stalled upload holds no
  // worker, and one that fails leaves no sell behind.
  auto created = client::NewBuyAwaitingWork(*env.activities, client::ArticleId(article), env.identity, price);
  if (!created) {
    net::writeError(w, created.error().message(), 500);
    env.logf("Error creating buy activity: {}", created.error());
    return;
  }
  std::shared_ptr<client::BuyActivity> buy = *created;
  // Declared first, so it runs last: the work file, then the temporary, then the buy.
  base::ScopeGuard disposeBuy([&] { buy->Dispose(); });
  base::Logger log = env.logger.Newf("Buy #{}", buy->GetKey());

  oxel::TemporaryPtr temp = env.activities->GetStorage().Create(fmt::format("buy #{}: work", buy->GetKey()));
  base::ScopeGuard disposeTemp([&] { temp->Dispose(); });
  // Received in this task while the store ingests the pieces before in a
  // task of its own (piped_ingest.h), a few pieces in memory whatever the
  // work's size; a failing store and a failing caller get their own log lines.
  RecordingReader received(*source);
  client::PipedIngestOutcome copied = client::pipedIngest(*temp, received, std::numeric_limits<uint64_t>::max());
  if (copied.err) {
    net::writeError(w, copied.err.message(), 500);
    if (received.failed) {
      log.Printf("Error receiving work data from client: {}", copied.err);
    } else {
      log.Printf("Error writing work data to storage: {}", copied.err);
    }
    return;
  }
  if (auto c = temp->Close(); !c) {
    net::writeError(w, c.error().message(), 500);
    log.Printf("Error writing work data to storage: {}", c.error());
    return;
  }
  oxel::FilePtr work = temp->File();
  base::ScopeGuard disposeWork([&] { work->Dispose(); });

  buyAndAnswer(env, w, r, log, *buy, *work);
}

}  // namespace fenwox::client::cmd::fenwox_client::web
