/*
 * Checks how ParseRequestForm combines a request's query with its body, and which inputs it
 * rejects. The first test runs a table of in-memory requests and compares the first value of each
 * listed name; the second feeds in oversized, cut-off and malformed input and expects errors. The
 * multipart body of the first test is written by MultipartWriter, so writer and reader are tested
 * against each other.
 */
#include <gtest/gtest.h>

#include "net/message/multipart_reader.h"
#include "net/message/multipart_writer.h"
#include "net/message/request_form.h"

namespace fenwox::net::message {
namespace {

Request makeRequest(std::string method, std::string query, std::string contentType, std::string body) {
  Request req;
  req.method = std::move(method);
  req.rawQuery = std::move(query);
  if (!contentType.empty()) req.header.set("Content-Type", contentType);
  req.body = std::make_shared<base::OwnedStringReader>(std::move(body));
  return req;
}

TEST(RequestForm, QueryAndBodies) {
  base::StringWriter mp;
  MultipartWriter w(mp);
  ASSERT_TRUE(w.WriteField("id", "from-multipart").has_value());
  // A file part between the fields: its content must not turn up as a value, which the multipart
  // case checks by expecting "upload" to be empty.
  auto file = w.CreateFormFile("upload", "f.bin");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(base::writeString(**file, "file content is not a value").has_value());
  ASSERT_TRUE(w.WriteField("id", "second").has_value());
  ASSERT_TRUE(w.WriteField("pushurl", "http://127.0.0.1:1234/").has_value());
  ASSERT_TRUE(w.Close().has_value());

  struct Case {
    const char* what;
    Request req;
    std::vector<std::pair<std::string, std::string>> want;  // name -> first value
  };
  std::vector<Case> cases;
  cases.push_back({"query only", makeRequest("GET", "id=q1&id=q2&article=foo", "", ""), {{"id", "q1"}, {"article", "foo"}}});
  // Get gives an empty text for a missing name, so the empty id shows that the body added nothing.
  cases.push_back({"GET body is not read",
                   makeRequest("GET", "a=1", "application/x-www-form-urlencoded", "id=body"),
                   {{"a", "1"}, {"id", ""}}});
  // Both sources carry id and the body's value must come first, while "only" still comes from the
  // query. The charset parameter must not keep the content type from being recognised.
  cases.push_back({"url-encoded body first",
                   makeRequest("POST", "id=query&only=q", "application/x-www-form-urlencoded; charset=UTF-8",
                               "id=body&id=body2&pushurl=http%3A%2F%2Fh%2F"),
                   {{"id", "body"}, {"only", "q"}, {"pushurl", "http://h/"}}});
  cases.push_back({"multipart body",
                   makeRequest("POST", "id=query", w.FormDataContentType(), mp.text),
                   {{"id", "from-multipart"}, {"pushurl", "http://127.0.0.1:1234/"}, {"upload", ""}}});
  cases.push_back({"other body types are ignored",
                   makeRequest("POST", "x=1", "application/json", "{\"id\":1}"),
                   {{"x", "1"}, {"id", ""}}});
  for (auto& c : cases) {
    auto v = ParseRequestForm(c.req);
    ASSERT_TRUE(v.has_value()) << c.what << ": " << v.error().message();
    for (const auto& [name, value] : c.want) EXPECT_EQ(v->Get(name), value) << c.what << " " << name;
  }
  // A new request, because the body is a stream and the one in the table has been read.
  auto multi = makeRequest("POST", "id=query", w.FormDataContentType(), mp.text);
  auto v = ParseRequestForm(multi);
  ASSERT_TRUE(v.has_value());
  // The body's values in their order, then the query's.
  EXPECT_EQ(v->All("id"), (std::vector<std::string>{"from-multipart", "second", "query"}));
}

TEST(RequestForm, Errors) {
  // "a=" and 2000 letters make 2002 bytes, over the limit of 1000.
  auto big = makeRequest("POST", "", "application/x-www-form-urlencoded", "a=" + std::string(2000, 'x'));
  auto r = ParseRequestForm(big, FormLimits{1000});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrFormTooLarge));

  std::string body = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(2000, 'x') + "\r\n--b--\r\n";
  auto bigPart = makeRequest("POST", "", "multipart/form-data; boundary=b", body);
  r = ParseRequestForm(bigPart, FormLimits{1000});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrFormTooLarge));

  // The part opens, but the text ends before any closing boundary.
  auto truncated = makeRequest("POST", "", "multipart/form-data; boundary=b", "--b\r\n\r\nabc");
  r = ParseRequestForm(truncated);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(base::ErrUnexpectedEOF));

  auto noBoundary = makeRequest("POST", "", "multipart/form-data", "");
  r = ParseRequestForm(noBoundary);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrMissingBoundary));

  // z is no hex digit; the query below ends right after its '%'.
  auto badEscape = makeRequest("POST", "", "application/x-www-form-urlencoded", "a=%zz");
  EXPECT_FALSE(ParseRequestForm(badEscape).has_value());
  auto badQuery = makeRequest("GET", "a=%", "", "");
  EXPECT_FALSE(ParseRequestForm(badQuery).has_value());

  // Exactly at the limit is fine.
  base::OwnedStringReader exact("a=" + std::string(998, 'y'));
  // The name and '=' take 2 bytes and the value 998, which makes 1000.
  auto ok = ReadURLEncoded(exact, 1000);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Get("a").size(), 998u);
}

}  // namespace
}  // namespace fenwox::net::message
