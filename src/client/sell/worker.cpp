#include "client/sell/worker.h"

#include "common/json/writer.h"

namespace fenwox::client {

std::string workerInfoText(const WorkerInfo& info) {
  return fmt::format("{{{} {} {} {}}}", info.Id, info.Article, info.Method, info.PushURL);
}

std::string workerStateJson(const WorkerState& s) {
  common::json::Writer w;
  w.beginObject();
  w.member("LastError", s.LastError);
  w.key("Info").beginObject();
  w.member("Id", s.Info.Id);
  w.key("Article");
  common::fenwox::writeJSON(w, s.Info.Article);
  w.member("Method", s.Info.Method);
  w.member("PushURL", s.Info.PushURL);
  w.endObject();
  w.member("Idle", s.Idle);
  w.member("Unregistered", s.Unregistered);
  w.member("Blockers", s.Blockers);
  w.endObject();
  return w.take();
}

}  // namespace fenwox::client
