// PipelinedPoster: form posts over one keep-alive connection that keep a
// given number of requests on the way before reading the oldest answer
// (HTTP/1.1 pipelining), so that the service's thread finds the next request
// waiting when it has answered one instead of idling through the client's
// round trip. With depth 1 it is a plain sequential client. One thread at a
// time; an answer that does not come within the raw client's time limit
// counts as missing, so a stalled service ends the run instead of hanging it.
#pragma once

#include <netinet/tcp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/test_util.h"

namespace fenwox::bench {

class PipelinedPoster {
 public:
  // `path` is the request target ("/bid") on 127.0.0.1:`port`.
  PipelinedPoster(uint16_t port, std::string path)
      : conn_(port), host_("127.0.0.1:" + std::to_string(port)), path_(std::move(path)) {
    // A request written while the one before is unanswered must not wait
    // for its acknowledgement.
    int one = 1;
    ::setsockopt(conn_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // Posts every form in order with at most `depth` unanswered; the status of
  // each answer, in order (0 for an answer that never came).
  std::vector<int> postAll(const std::vector<std::string>& forms, size_t depth) {
    std::vector<int> statuses;
    statuses.reserve(forms.size());
    size_t sent = 0;
    while (statuses.size() < forms.size()) {
      while (sent < forms.size() && sent - statuses.size() < depth) {
        if (!conn_.send(request(forms[sent]))) break;
        ++sent;
      }
      int status = statusOf(conn_.readAnswer().first);
      if (status == 0) break;
      statuses.push_back(status);
    }
    statuses.resize(forms.size(), 0);
    return statuses;
  }

 private:
  std::string request(const std::string& form) const {
    return "POST " + path_ + " HTTP/1.1\r\nHost: " + host_ +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept: application/json\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form;
  }

  // The status code of an answer's head ("HTTP/1.1 303 See Other..."), or 0.
  static int statusOf(const std::string& head) {
    if (head.size() < 12 || !head.starts_with("HTTP/")) return 0;
    return std::atoi(head.substr(9, 3).c_str());
  }

  net::testing::RawClient conn_;
  std::string host_;
  std::string path_;
};

}  // namespace fenwox::bench
