// Feeds arbitrary bytes to a fresh work receiver as the body of a multipart
// POST (boundary "B"), with a stub work handler that echoes the work. The
// first input byte picks gzip encoding and the trailing receipt form. Every
// request must end with an answer (the result, a wish list, or 500 and
// disposal), never a crash, a hang or a leak.
#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "base/line_logger.h"
#include "base/logger.h"
#include "client/sell/endpoint_receiver.h"
#include "client/testing/testing_handlers.h"
#include "net/message/response_recorder.h"
#include "oxel/ram/storage.h"

namespace {

using namespace fenwox;


struct World {
  std::shared_ptr<const base::LineLogger> quiet = std::make_shared<base::LineLogger>(::open("/dev/null", O_WRONLY));
  client::receiveman::ReceiveManager rm{quiet};
  std::shared_ptr<oxel::BoundedStorage> storage = oxel::ram::NewRamStorage(64 << 20);
  std::shared_ptr<client::WorkHandler> handler = std::make_shared<client::testing::EchoHandler>();
};

void serve(World& w, const std::shared_ptr<client::WorkReceiver>& receiver, std::string contentType, std::string body,
           bool gzip) {
  net::Request r;
  r.method = "POST";
  r.path = receiver->URL();
  r.target = r.path;
  r.remoteAddr = "127.0.0.1:1";
  r.header.set("Content-Type", contentType);
  if (gzip) r.header.set("Content-Encoding", "gzip");
  r.body = std::make_shared<base::OwnedStringReader>(std::move(body));
  net::message::ResponseRecorder rec;
  w.rm.ServeHTTP(rec, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size == 0) return 0;
  uint8_t mode = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto receiver = client::NewWorkReceiver(base::Logger(world.quiet), "Sell #1", world.rm, world.storage,
                                          client::Tkey{}, world.handler);
  // A chunk list's wish list waits for chunk data that no request brings:
  // the sell's disposal ends it, as it would on a node.
  auto first = std::async(std::launch::async, [&] {
    serve(world, receiver, "multipart/form-data; boundary=B", body, (mode & 1) != 0);
  });
  if (first.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) receiver->Dispose();
  first.wait();
  if (mode & 2) {
    serve(world, receiver, "application/x-www-form-urlencoded", "encresulthash=&encresulthashsig=x", false);
  }
  receiver->Dispose();
  return 0;
}
