// The local API, worker registration, downloads and diagnostics.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <string>

#include "base/line_logger.h"
#include "base/task.h"
#include "base/time.h"
#include "base/version.h"
#include "client/assist/ticket_store.h"
#include "client/cmd/fenwox-client/web/handlers.h"
#include "client/cmd/fenwox-client/web/push_url.h"
#include "client/cmd/fenwox-client/web/stored_file_headers.h"
#include "client/engine/activity.h"
#include "client/engine/mandate.h"
#include "client/sell/worker.h"
#include "client/sell/worker_manager.h"
#include "net/message/request_form.h"
#include "net/reply.h"
#include "net/sniff.h"
#include "oxel/key.h"
#include "oxel/printer.h"
#include "webtemplate/template.h"

namespace fenwox::client::cmd::fenwox_client::web {

namespace wt = fenwox::webtemplate;

namespace {

// The form values of a request, or an answer of 400 with the parse error.
std::optional<base::Values> formOrError(net::ResponseWriter& w, net::Request& r) {
  // On failure the 400 is already written when nullopt comes back, so a caller must return at once
  // and write nothing more.
  auto form = net::message::ParseRequestForm(r);
  if (!form) {
    net::writeError(w, form.error().message(), 400);
    return std::nullopt;
  }
  return std::move(*form);
}

// Sets neither status nor content type. A caller that wants its own type must set the header
// first, as writeJson does.
void writeText(net::ResponseWriter& w, std::string_view text) {
  if (auto r = base::writeString(w, text); !r) return;  // the caller went away; nothing to report
}

// The input names id, article and pushurl are the form keys handleRegisterWorker reads, and the
// placeholders are the keys of the map it fills. Rename them on both sides together.
const char* const kRegisterWorkerForm = R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Register Worker</title>
<style>body{font-family:system-ui,sans-serif;margin:2em}label{display:block;margin:.6em 0}input[type=text]{width:28em;margin-left:.5em}</style>
</head>
<body>
<h1>Register Worker</h1>
<form method="POST" action="/registerworker">
<label>Worker's ID <input type="text" name="id" value="{{.Id}}"></label>
<label>Worker's article <input type="text" name="article" value="{{.Article}}"></label>
<label>URL the worker accepts work on <input type="text" name="pushurl" value="{{.PushURL}}"></label>
<input type="submit" value="Register">
</form>
</body>
</html>
)";

// The registration form, parsed once when first needed.
const wt::TemplateSet& registerWorkerTemplate() {
  // A function-local static: concurrent first calls wait for one parse. If the parse throws, the
  // set stays uninitialised and the next call tries again.
  static const wt::TemplateSet set = [] {
    wt::TemplateSet s;
    if (auto r = s.parse("registerWorker", kRegisterWorkerForm); !r) {
      throw std::logic_error("built-in registration form: " + r.error().message());
    }
    return s;
  }();
  return set;
}

}  // namespace

// Takes finished JSON text and does not check it. The newline is joined to a copy so that both go
// out in one write, after the type is set.
void writeJson(net::ResponseWriter& w, std::string_view json) {
  w.header().set("Content-Type", "application/json");
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body.push_back('\n');
  writeText(w, body);
}

// Answers with the stored file whose key follows /file/ in the path. A malformed key and an
// unknown one both get the same 404; only the log tells them apart.
void handleFile(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET") {
    net::writeError(w, "Method not allowed", 405);
    return;
  }
  // The path must begin with the prefix: its six characters are cut off unseen, and substr throws
  // std::out_of_range on a shorter path. From /file/abc it leaves abc as the key text.
  std::string_view rest = std::string_view(r.path).substr(std::string_view("/file/").size());
  auto key = oxel::ParseKey(rest);
  if (!key) {
    net::notFound(w);
    env.logf("Error parsing key from URL {}: {}", r.target, key.error());
    return;
  }
  auto file = env.activities->GetStorage().Get(*key);
  if (!file) {
    net::notFound(w);
    env.logf("Error retrieving key {}: {}", *key, file.error());
    return;
  }
  // From here on only the reader is used, and no return stands between this line and the close at
  // the end of the function.
  oxel::ReaderPtr reader = (*file)->Open();
  (*file)->Dispose();

  // The type comes from the first bytes, as for any answer without one.
  std::string head(net::sniffLen, '\0');
  size_t got = 0;
  base::Error readErr;
  // A read may give fewer bytes than asked, so the loop goes on until the buffer is full or the
  // input ends. A file of 10 bytes fills got to 10, the next read reports the end, and head
  // shrinks to 10.
  while (got < head.size()) {
    auto n = reader->read(std::span<char>(head.data() + got, head.size() - got));
    if (!n) {
      // The end of the file is normal here, since a file may be shorter than the buffer. Only
      // another error is kept.
      if (!n.error().is(base::ErrEOF)) readErr = n.error();
      break;
    }
    got += *n;
  }
  head.resize(got);
  if (readErr) {
    env.logf("Error sending file contents to client: {}", readErr);
  } else {
    // The headers must be set before the first body bytes go out.
    setStoredFileHeaders(w.header(), net::detectContentType(head));
    // These bytes have already left the reader, so they are sent first and the copy adds the rest.
    // Without this write the answer would lack its beginning.
    auto sent = base::writeString(w, head);
    if (sent) {
      auto copied = base::copy(w, *reader);
      // Part of the body has gone out by now, so a failure can only be logged.
      if (!copied) env.logf("Error sending file contents to client: {}", copied.error());
    } else {
      env.logf("Error sending file contents to client: {}", sent.error());
    }
  }
  if (auto c = reader->close(); !c) env.logf("Error closing file: {}", c.error());
}

// Builds the array by hand, with a comma before each element but the first. With no activities the
// answer is [].
void handleActivities(const ServiceEnv& env, net::ResponseWriter& w, net::Request&) {
  std::string json = "[";
  bool first = true;
  for (const auto& a : env.activities->GetActivitiesSorted()) {
    if (!first) json.push_back(',');
    first = false;
    // Doubled braces stand for single ones: key 7 gives {"Key":7,"Info":...}. Both values go in
    // without quotes or escaping, so each must already be valid JSON.
    fmt::format_to(std::back_inserter(json), R"({{"Key":{},"Info":{}}})", a->GetKey(),
                   client::activityStateJson(a->GetState()));
  }
  json.push_back(']');
  writeJson(w, json);
}

void handleWorkers(const ServiceEnv& env, net::ResponseWriter& w, net::Request&) {
  std::string json = "[";
  bool first = true;
  for (const auto& s : env.workers->ListWorkers()) {
    if (!first) json.push_back(',');
    first = false;
    // The state's JSON is the whole element here, without the Key and Info pair that activities
    // and mandates get.
    json += client::workerStateJson(s);
  }
  json.push_back(']');
  writeJson(w, json);
}

void handleMandates(const ServiceEnv& env, net::ResponseWriter& w, net::Request&) {
  std::string json = "[";
  bool first = true;
  for (const auto& [key, m] : env.activities->GetMandates()) {
    if (!first) json.push_back(',');
    first = false;
    fmt::format_to(std::back_inserter(json), R"({{"Key":{},"Info":{}}})", key, client::mandateInfoJson(m->GetInfo()));
  }
  json.push_back(']');
  writeJson(w, json);
}

// The method is not checked here, so whatever keeps pages of other sites away has to wrap this
// handler.
void handleRevokeMandate(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r) {
  auto form = formOrError(w, r);
  if (!form) return;
  client::ActivityKey key = 0;
  if (auto p = client::ParseActivityKey(form->Get("key"), key); !p) {
    net::writeError(w, p.error().message(), 500);
    return;
  }
  // A key that names no mandate is no error: the mandate is gone either way.
  (void)env.activities->UnregisterMandate(key);
  w.writeHeader(200);
}

// Registers only on a POST with both id and pushurl; any other request gets the form, filled with
// what was sent. A POST with id w1 and no pushurl shows w1 beside the default URL.
void handleRegisterWorker(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r) {
  auto form = formOrError(w, r);
  if (!form) return;
  std::string id = form->Get("id");
  std::string article = form->Get("article");
  std::string pushurl = form->Get("pushurl");
  if (r.method == "POST" && !id.empty() && !pushurl.empty()) {
    if (auto c = checkPushURL(pushurl, env.iface, env.port); !c) {
      net::writeError(w, c.error().message(), 400);
      return;
    }
    // Workers registered by this route have the fixed type http-push. The article is passed as
    // sent, even when empty.
    auto reg = env.workers->RegisterWorker(client::WorkerInfo{id, client::ArticleId(article), "http-push", pushurl},
                                           env.identity);
    if (!reg) {
      // Beyond the bound the node cannot take more workers now: "try later".
      net::writeError(w, reg.error().message(), reg.error().is(client::ErrTooManyWorkers) ? 503 : 500);
      return;
    }
    w.writeHeader(200);
    return;
  }
  // These defaults only fill the page and never enter a registration.
  wt::Map values{{"Id", wt::Value(id.empty() ? "worker-1" : id)},
                 {"Article", wt::Value(article.empty() ? "foobar" : article)},
                 {"PushURL", wt::Value(pushurl.empty() ? "http://localhost:1234/" : pushurl)}};
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // The page is rendered straight into the response, so part of it may be out when an error comes;
  // hence the log entry instead of an error answer.
  if (auto e = registerWorkerTemplate().execute(w, "registerWorker", wt::Value(std::move(values))); !e) {
    env.logf("Error rendering registration form: {}", e.error());
  }
}

void handleUnregisterWorker(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r) {
  auto form = formOrError(w, r);
  if (!form) return;
  // No result is looked at: the caller gets 200 whatever id it sent.
  env.workers->UnregisterWorker(form->Get("id"));
  w.writeHeader(200);
}

void handleId(net::ResponseWriter& w, net::Request&) { writeText(w, "Fenwox Client"); }

void handleVersion(net::ResponseWriter& w, net::Request&) { writeText(w, base::kVersion); }

void handleMyIp(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET") {
    w.writeHeader(405);
    return;
  }
  writeText(w, r.remoteAddr);
}

void handleOxelDebug(const ServiceEnv& env, net::ResponseWriter& w, net::Request&) {
  w.header().set("Content-Type", "text/html");
  // The printer writes directly to the response, so the content type has to be set before it is
  // used.
  oxel::writerPrinter printer(w);
  env.activities->GetStorage().DumpStatistics(printer);
}

void handleTickets(net::ResponseWriter& w, net::Request&) {
  if (auto r = assist::processTicketStore().Dump(w); !r) net::writeError(w, r.error().message(), 500);
}

// An empty name means the same as tasks. Another name is answered with a plain text message and no
// error status.
void handleStackDump(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r) {
  auto form = formOrError(w, r);
  if (!form) return;
  std::string name = form->Get("name");
  // The one profile the node keeps: its running tasks, oldest first.
  if (!name.empty() && name != "tasks") {
    writeText(w, "No such profile");
    return;
  }
  // The count and the lines below come from this one list, so they agree even if tasks start or
  // end meanwhile.
  auto tasks = base::runningTasks();
  std::string out = fmt::format("tasks: {} running\n\n", tasks.size());
  for (const auto& t : tasks) {
    auto since = std::chrono::time_point_cast<std::chrono::nanoseconds>(t.started);
    fmt::format_to(std::back_inserter(out), "task {} [{}]: running since {}\n", t.id, t.name,
                   base::formatRFC3339(base::Time::local(since)));
  }
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  if (auto e = base::writeString(w, out); !e) env.logf("Error writing profile tasks: {}", e.error());
}

}  // namespace fenwox::client::cmd::fenwox_client::web
