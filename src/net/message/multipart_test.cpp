/*
 * Exercises the multipart reader and writer, the boundary lookup for requests and the media type
 * parser, through in-memory bodies, pipes, a generated stream, Python's email parser and curl.
 * Most reading tests wrap a Reader that controls how bytes arrive, pass it to MultipartReader and
 * collect the result with readAllParts, which returns the parts and the error that ended the walk.
 * A plain ErrEOF there means the closing boundary was reached; another error means the body was
 * broken or its source failed. writeBody is the opposite direction: it turns the same ReadPart
 * records into a body and hands back the boundary needed to read it.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/pipe.h"
#include "base/task.h"
#include "net/message/media_type.h"
#include "net/message/multipart_reader.h"
#include "net/message/multipart_writer.h"
#include "net/server.h"
#include "net/test_util.h"

namespace fenwox::net::message {
namespace {

using base::Result;

// Hands out at most `step` bytes per read, so delimiters fall across reads.
class SteppedReader : public base::Reader {
 public:
  SteppedReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  // Returns the smallest of the caller's buffer, the step and what is left. Five bytes with step 2
  // arrive as 2, 2 and 1; the read after that fails with ErrEOF. Empty data gives ErrEOF on the
  // first read.
  Result<size_t> read(std::span<char> buf) override {
    if (pos_ == data_.size()) return base::fail(base::ErrEOF);
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Bytes handed out so far, which lets a test check how much of the source was consumed.
  size_t pos() const { return pos_; }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Serves both as input for writeBody and as the result of readAllParts, so a round trip can be
// compared field by field. An empty `file` marks a plain field.
struct ReadPart {
  std::string name, file, contentType, data;
};

// Reads every part with reads of `readSize` bytes; the error that ended the walk goes to `end`.
std::vector<ReadPart> readAllParts(MultipartReader& r, size_t readSize, base::Error& end) {
  std::vector<ReadPart> parts;
  std::vector<char> buf(readSize);
  while (true) {
    auto p = r.NextPart();
    if (!p) {
      // The ordinary way out as well as the failing one: the end of the body also arrives as an
      // error, ErrEOF, so callers must look at `end` to tell them apart.
      end = p.error();
      return parts;
    }
    ReadPart rp{(*p)->FormName(), (*p)->FileName(), (*p)->header().get("Content-Type"), ""};
    while (true) {
      auto n = (*p)->read(buf);
      if (!n) {
        // ErrEOF from a part ends only that part, and the walk goes on to the next one. Another
        // error ends the whole walk.
        if (!n.error().is(base::ErrEOF)) {
          end = n.error();
          // The unfinished part is kept with the data read so far, so a test can check what
          // arrived before the failure.
          parts.push_back(rp);
          return parts;
        }
        break;
      }
      rp.data.append(buf.data(), *n);
    }
    parts.push_back(rp);
  }
}

// Writes the parts through a new MultipartWriter and returns the body. The writer picks a random
// boundary, so two calls give different ones and a body must be read with the boundary from its
// own call. `contentType` is not used here: file parts get the type that CreateFormFile sets, and
// fields get none.
std::string writeBody(const std::vector<ReadPart>& parts, std::string& boundary) {
  base::StringWriter out;
  MultipartWriter w(out);
  for (const auto& p : parts) {
    if (!p.file.empty()) {
      auto pw = w.CreateFormFile(p.name, p.file);
      EXPECT_TRUE(pw.has_value());
      EXPECT_TRUE(base::writeString(**pw, p.data).has_value());
    } else {
      EXPECT_TRUE(w.WriteField(p.name, p.data).has_value());
    }
  }
  EXPECT_TRUE(w.Close().has_value());
  // Boundary() is still valid after Close, since closing only writes the tail.
  boundary = w.Boundary();
  return out.text;
}

TEST(Multipart, WriterOutputReadsBackWithEveryReadAndSourceStep) {
  std::string binary;
  // Fills the file with bytes of many values, with CR, LF and dashes among them. For i = 1, 7919
  // >> 3 is 989, or 0x3DD, and the cast keeps 0xDD.
  for (unsigned i = 0; i < 100000; ++i) binary.push_back(static_cast<char>((i * 7919u) >> 3));
  std::vector<ReadPart> parts = {
      {"buyersecret", "", "", std::string(64, 'a')},
      {"work", "workfile.bin", "application/octet-stream", binary},
      {"empty", "", "", ""},
      {"tricky", "", "", "line\r\n--not-the-boundary\r\n-\r\r\n--"},
      {"quote\"d", "we\"ird\\name.txt", "application/octet-stream", "x"},
  };
  std::string boundary;
  std::string body = writeBody(parts, boundary);
  // A part that holds a near miss of the real delimiter.
  parts[3].data += "\r\n--" + boundary.substr(0, boundary.size() - 1);
  body = writeBody(parts, boundary);

  // With a 60-character boundary, CR LF, two dashes and the boundary take 64 bytes. Steps 1 and 3
  // therefore split every delimiter over many reads, 71 can hold a whole one at shifting
  // positions, and 1 << 20 delivers the complete body at once.
  for (size_t step : {size_t{1}, size_t{3}, size_t{71}, size_t{4096}, size_t{1} << 20}) {
    for (size_t readSize : {size_t{1}, size_t{5000}, size_t{1} << 17}) {
      if (step == 1 && readSize == 1) continue;  // slow and adds nothing over step 1 alone
      SteppedReader src(body, step);
      MultipartReader r(src, boundary);
      base::Error end;
      auto got = readAllParts(r, readSize, end);
      // ASSERT stops the test here, because comparing parts after a broken walk would only add
      // noise. The step and read size in the message identify the failing combination.
      ASSERT_TRUE(end.is(base::ErrEOF)) << "step " << step << " read " << readSize << ": " << end.message();
      // Must hold before the loop below, which indexes `got` by the positions in `parts`.
      ASSERT_EQ(got.size(), parts.size());
      for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(got[i].name, parts[i].name) << i;
        EXPECT_EQ(got[i].file, parts[i].file) << i;
        EXPECT_EQ(got[i].contentType, parts[i].contentType) << i;
        EXPECT_EQ(got[i].data, parts[i].data) << "part " << i << " step " << step << " read " << readSize;
      }
      // The walk ends with EOF and stays there.
      EXPECT_TRUE(r.NextPart().error().is(base::ErrEOF));
    }
  }
}

TEST(Multipart, PreambleEpilogueMixedAndSkippedParts) {
  std::string body =
      "This is the preamble.\r\n"
      "--XyZ\r\n"
      "Content-Disposition: attachment; name=\"data\"; filename=\"a.txt\"\r\n"
      "\r\n"
      "first\r\n"
      "--XyZ  \t\r\n"
      "Content-Disposition: form-data;\r\n"
      "  name=\"data\"\r\n"
      "X-Other: 1\r\n"
      "\r\n"
      "second\r\n"
      "--XyZ\r\n"
      "\r\n"
      "no header\r\n"
      "--XyZ--\r\n"
      "epilogue that is never read";
  // The small step matters for the last check: a source that gave out large blocks could deliver
  // the epilogue in the same read as the closing boundary.
  SteppedReader src(body, 2);
  MultipartReader r(src, "XyZ");
  // Only the name of a form-data disposition counts; the file name is kept for any type.
  auto p1 = r.NextPart();
  ASSERT_TRUE(p1.has_value()) << p1.error().message();
  EXPECT_EQ((*p1)->FormName(), "");
  EXPECT_EQ((*p1)->FileName(), "a.txt");
  // The second part is taken without reading the first: its rest is skipped.
  auto p2 = r.NextPart();
  ASSERT_TRUE(p2.has_value()) << p2.error().message();
  EXPECT_EQ((*p2)->FormName(), "data");
  // The lookup ignores case: the body spells the name X-Other.
  EXPECT_EQ((*p2)->header().get("x-other"), "1");
  // The folded Content-Disposition line comes back as one value, with the line break and its two
  // leading blanks reduced to a single blank.
  EXPECT_EQ((*p2)->describe(), "{Content-Disposition: form-data; name=\"data\", X-Other: 1}");
  auto text = base::readAll(**p2);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "second");
  // This part has an empty line right after its boundary, so its header is empty and the data
  // starts at once.
  auto p3 = r.NextPart();
  ASSERT_TRUE(p3.has_value());
  EXPECT_TRUE((*p3)->header().empty());
  EXPECT_EQ(base::readAll(**p3).value(), "no header");
  EXPECT_TRUE(r.NextPart().error().is(base::ErrEOF));
  // Reading has to stop at the closing boundary, so the source must still hold bytes when the walk
  // is over.
  EXPECT_LT(src.pos(), body.size()) << "the epilogue was read";
}

TEST(Multipart, MalformedBodiesFailWithoutHanging) {
  // A complete one-part body. Its last 7 bytes are the closing boundary line, --b-- with CR LF, so
  // cutting them off leaves a body that ends after the part's data.
  const std::string ok = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--b--\r\n";
  struct Case {
    const char* what;
    std::string body;
    // Passed to the reader as its third argument. In the cases that set it, the first number
    // bounds the header size and the second the number of parts.
    MultipartLimits limits;
    bool unexpectedEOF;  // the failure is a body cut short
  };
  // The first seven bodies stop before a closing boundary was found and must report
  // ErrUnexpectedEOF. The others hold bad syntax or exceed a limit and must report a different
  // error, even where the input also ends early, as in the endless header.
  std::vector<Case> cases = {
      {"empty body", "", {}, true},
      {"no boundary at all", "just some text without any delimiter", {}, true},
      {"other boundary", "--c\r\n\r\nx\r\n--c--\r\n", {}, true},
      {"truncated part", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalu", {}, true},
      {"truncated header", "--b\r\nContent-Disposition: form-da", {}, true},
      {"ends after a boundary", "--b", {}, true},
      {"no closing boundary", ok.substr(0, ok.size() - 7), {}, true},
      {"garbage after the boundary", "--bXYZ\r\n\r\nx\r\n--b--\r\n", {}, false},
      {"garbage after a later boundary", "--b\r\n\r\nx\r\n--b junk\r\n\r\ny\r\n--b--\r\n", {}, false},
      {"header line without colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--\r\n", {}, false},
      {"header name with blank", "--b\r\nBad Name: 1\r\n\r\nx\r\n--b--\r\n", {}, false},
      {"continuation first", "--b\r\n folded\r\n\r\nx\r\n--b--\r\n", {}, false},
      {"header too large", "--b\r\nX-Long: " + std::string(5000, 'h') + "\r\n\r\nx\r\n--b--\r\n", {4096, 10}, false},
      {"header without end too large", "--b\r\nX-Long: " + std::string(100000, 'h'), {4096, 10}, false},
      {"too many parts", "--b\r\n\r\n1\r\n--b\r\n\r\n2\r\n--b\r\n\r\n3\r\n--b--\r\n", {4096, 2}, false},
  };
  for (const auto& c : cases) {
    // One byte at a time and all at once, since an error must not depend on where the reads split
    // the body.
    for (size_t step : {size_t{1}, size_t{1} << 16}) {
      SteppedReader src(c.body, step);
      MultipartReader r(src, "b", c.limits);
      base::Error end;
      // The parts are ignored, as some cases yield good parts before they fail; only the final
      // error counts.
      readAllParts(r, 1024, end);
      ASSERT_TRUE(end) << c.what;
      // A plain ErrEOF would tell callers that the body was complete, so a broken body must never
      // end with it.
      EXPECT_FALSE(end.is(base::ErrEOF)) << c.what << ": " << end.message();
      EXPECT_EQ(end.is(base::ErrUnexpectedEOF), c.unexpectedEOF) << c.what << ": " << end.message();
      // Errors are sticky.
      auto again = r.NextPart();
      ASSERT_FALSE(again.has_value()) << c.what;
      // The second call has to repeat the first error, not try to go on from the middle of the
      // body.
      EXPECT_EQ(again.error().message(), end.message()) << c.what;
    }
  }
  // The limits themselves are not errors: exactly maxParts parts read fine.
  SteppedReader src("--b\r\n\r\n1\r\n--b\r\n\r\n2\r\n--b--\r\n", 3);
  // The same limits as in the "too many parts" case, which has three parts where this body has
  // two.
  MultipartReader r(src, "b", {4096, 2});
  base::Error end;
  EXPECT_EQ(readAllParts(r, 10, end).size(), 2u);
  EXPECT_TRUE(end.is(base::ErrEOF)) << end.message();
}

TEST(Multipart, SourceErrorsPassThrough) {
  auto [reader, writer] = base::makePipe();
  auto failure = base::errorf("connection reset");
  // Writes part of a body with no closing boundary and then closes the pipe with an error in place
  // of a normal end. It runs as its own task because the reader has to take the data at the same
  // time.
  auto task = base::spawn("feeder", [&, w = writer.get()] {
    (void)base::writeString(*w, "--b\r\n\r\npartial data");
    (void)w->closeWithError(failure);
  });
  MultipartReader r(*reader, "b");
  base::Error end;
  auto parts = readAllParts(r, 100, end);
  // Joined before the first ASSERT, which can leave the test early while the feeder would still be
  // using the pipe and `failure`.
  task.join();
  // The bytes sent before the failure must reach the caller, followed by the pipe's own error and
  // not a generic one about a truncated body.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data, "partial data");
  EXPECT_EQ(end, failure);
}

// A generator of one huge part that reports how far ahead of the consumer the reader got.
class HugePartSource : public base::Reader {
 public:
  // `size` counts only the content; the header and closing boundary come on top of it.
  explicit HugePartSource(uint64_t size) : size_(size) {}
  Result<size_t> read(std::span<char> buf) override {
    std::string_view head = "--b\r\nContent-Disposition: form-data; name=\"work\"; filename=\"w\"\r\n\r\n";
    std::string_view tail = "\r\n--b--\r\n";
    // The stream is never stored. Its three sections lie end to end, and a position alone decides
    // which byte belongs there.
    uint64_t total = head.size() + size_ + tail.size();
    if (pos_ == total) return base::fail(base::ErrEOF);
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - pos_));
    // The fast path applies only when the whole read lies inside the content. Reads that touch the
    // header or the tail go through the byte loop below.
    if (pos_ >= head.size() && pos_ + n <= head.size() + size_) {
      // Inside the content: letters a..z repeating, copied from a pattern.
      static const std::string pattern = [] {
        std::string p;
        for (int i = 0; i < 26 * 2600; ++i) p.push_back(static_cast<char>('a' + i % 26));
        return p;
      }();
      // The offset into the pattern keeps the alphabet in phase between reads: content offset 27
      // gives 1, so the copy starts at 'b'.
      size_t at = static_cast<size_t>((pos_ - head.size()) % 26);
      // Shortens the read so that the copy stays inside the pattern, which is 67600 bytes long.
      // The caller then gets fewer bytes than it asked for, which a Reader may do.
      n = std::min(n, pattern.size() - at);
      std::memcpy(buf.data(), pattern.data() + at, n);
      pos_ += n;
      return n;
    }
    for (size_t i = 0; i < n; ++i) {
      uint64_t p = pos_ + i;
      if (p < head.size()) {
        buf[i] = head[p];
      } else if (p < head.size() + size_) {
        // Uses the same formula as the pattern, so both paths produce the same byte for a given
        // position.
        buf[i] = static_cast<char>('a' + (p - head.size()) % 26);
      } else {
        buf[i] = tail[p - head.size() - size_];
      }
    }
    pos_ += n;
    return n;
  }
  uint64_t pos() const { return pos_; }

 private:
  uint64_t size_;
  uint64_t pos_ = 0;
};

TEST(Multipart, HugePartStreamsInBoundedMemory) {
  // 64 MiB, about a thousand times the lead allowed below, so a reader that collected the part in
  // memory would clearly exceed the bound.
  const uint64_t size = 64ull << 20;
  HugePartSource src(size);
  MultipartReader r(src, "b");
  auto p = r.NextPart();
  ASSERT_TRUE(p.has_value());
  std::vector<char> buf(8192);
  uint64_t got = 0, maxLead = 0;
  bool contentOK = true;
  while (true) {
    auto n = (*p)->read(buf);
    if (!n) {
      ASSERT_TRUE(n.error().is(base::ErrEOF)) << n.error().message();
      break;
    }
    // Checks a sample to keep the test fast. `got` is not yet advanced, so got + i is the offset
    // in the content. The stride of 409 leaves 19 when divided by 26, which shares no factor with
    // 26, so successive samples move through all the letters.
    for (size_t i = 0; i < *n; i += 409) contentOK = contentOK && buf[i] == static_cast<char>('a' + (got + i) % 26);
    got += *n;
    // What the source has given out minus what the consumer has received. The position also counts
    // the header bytes, so it is never below `got` and the subtraction can't wrap.
    maxLead = std::max(maxLead, src.pos() - got);
  }
  EXPECT_EQ(got, size);
  EXPECT_TRUE(contentOK);
  // The reader never runs further ahead of its consumer than its one buffer.
  EXPECT_LE(maxLead, 64u * 1024 + 128);
  EXPECT_TRUE(r.NextPart().error().is(base::ErrEOF));
}

TEST(Multipart, RequestContentTypes) {
  struct Case {
    std::string contentType;
    bool allowMixed;
    std::string boundary;  // empty: an error is expected
    // Null where no particular error is required: for a success, or for the boundary of 71
    // characters, which only has to be refused.
    const base::Error* err;
  };
  // Covers upper-case names, quoted boundaries and multipart/mixed with and without permission. A
  // multipart type without a boundary gives ErrMissingBoundary, while a header that can't be
  // parsed counts as not multipart at all.
  std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", true, "abc", nullptr},
      {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", true, "a b:c", nullptr},
      {"multipart/mixed; boundary=zz", true, "zz", nullptr},
      {"multipart/mixed; boundary=zz", false, "", &ErrNotMultipart},
      {"multipart/form-data", true, "", &ErrMissingBoundary},
      {"multipart/form-data; charset=utf-8", true, "", &ErrMissingBoundary},
      {"application/x-www-form-urlencoded", true, "", &ErrNotMultipart},
      {"", true, "", &ErrNotMultipart},
      {"multipart/form-data; boundary=\"unterminated", true, "", &ErrNotMultipart},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), true, "", nullptr},
  };
  for (const auto& c : cases) {
    auto b = multipartBoundary(c.contentType, c.allowMixed);
    if (c.boundary.empty()) {
      ASSERT_FALSE(b.has_value()) << c.contentType;
      if (c.err) {
        EXPECT_TRUE(b.error().is(*c.err)) << c.contentType << ": " << b.error().message();
      }
    } else {
      ASSERT_TRUE(b.has_value()) << c.contentType << ": " << b.error().message();
      EXPECT_EQ(*b, c.boundary);
    }
  }
  Request req;
  req.method = "POST";
  req.header.set("Content-Type", "multipart/form-data; boundary=q");
  // The closing boundary has no line break after it, and the walk must still end with ErrEOF.
  req.body = std::make_shared<base::OwnedStringReader>("--q\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--q--");
  auto r = NewRequestMultipartReader(req);
  ASSERT_TRUE(r.has_value());
  auto p = (*r)->NextPart();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->FormName(), "x");
  EXPECT_TRUE((*r)->NextPart().error().is(base::ErrEOF));
}

TEST(MediaType, Parsing) {
  // Covers an escaped quote inside a quoted value, a blank before a semicolon and an upper-case
  // parameter name, which is found below in lower case.
  auto mt = ParseMediaType("form-data; name=\"a\\\"b\"; filename=plain.txt ;X=1");
  ASSERT_TRUE(mt.has_value()) << mt.error().message();
  EXPECT_EQ(mt->type, "form-data");
  EXPECT_EQ(mt->param("name"), "a\"b");
  EXPECT_EQ(mt->param("filename"), "plain.txt");
  EXPECT_EQ(mt->param("x"), "1");
  // An absent parameter reads as an empty string, not as an error.
  EXPECT_EQ(mt->param("missing"), "");
  // In order: nothing at all, no type, no subtype, a parameter without a value, a repeated
  // parameter, an empty parameter name and a blank inside the type.
  for (const char* bad : {"", ";a=1", "text/", "text/plain; a", "text/plain; a=1; a=2", "text/plain; =1", "a b"}) {
    EXPECT_FALSE(ParseMediaType(bad).has_value()) << bad;
  }
  // Quotes are added only when the value needs them, and a quote inside it is then escaped.
  EXPECT_EQ(quoteParamValue("token"), "token");
  EXPECT_EQ(quoteParamValue("a b\"c"), "\"a b\\\"c\"");
}

TEST(MultipartWriter, BoundaryAndMisuse) {
  base::StringWriter out;
  MultipartWriter w(out);
  // 30 random bytes give 60 hexadecimal digits.
  EXPECT_EQ(w.Boundary().size(), 60u);
  MultipartWriter other(out);
  EXPECT_NE(w.Boundary(), other.Boundary());
  EXPECT_EQ(w.FormDataContentType(), "multipart/form-data; boundary=" + w.Boundary());
  // Three refusals: too short, one over the limit of 70, and a character that would end a quoted
  // parameter. None of them changes the boundary or prevents the valid call below.
  EXPECT_FALSE(w.SetBoundary("").has_value());
  EXPECT_FALSE(w.SetBoundary(std::string(71, 'a')).has_value());
  EXPECT_FALSE(w.SetBoundary("bad\"char").has_value());
  ASSERT_TRUE(w.SetBoundary("my boundary").has_value());
  EXPECT_EQ(w.FormDataContentType(), "multipart/form-data; boundary=\"my boundary\"");
  auto first = w.CreateFormField("a");
  ASSERT_TRUE(first.has_value());
  // Creating part a has already written the old boundary, so a change now would make the
  // delimiters disagree.
  EXPECT_FALSE(w.SetBoundary("late").has_value());
  Header injected;
  injected.set("X-Evil", "a\r\nContent-Type: text/html");
  // A line break in a value would start a second header field. The call fails before anything is
  // written, as the expected text at the end confirms.
  EXPECT_FALSE(w.CreatePart(injected).has_value());
  ASSERT_TRUE(w.WriteField("b", "2").has_value());
  // WriteField has started part b, so the writer of part a must fail instead of adding its bytes
  // to b.
  EXPECT_FALSE(base::writeString(**first, "late").has_value()) << "an earlier part stays writable";
  ASSERT_TRUE(w.Close().has_value());
  // The second Close succeeds without output: the expected text has a single closing boundary.
  ASSERT_TRUE(w.Close().has_value());
  EXPECT_FALSE(w.WriteField("c", "3").has_value());
  EXPECT_EQ(out.text,
            "--my boundary\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
            "\r\n--my boundary\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2"
            "\r\n--my boundary--\r\n");
}

TEST(MultipartWriter, WritesStraightThroughAPipe) {
  auto [reader, writer] = base::makePipe();
  MultipartWriter w(*writer);
  // Copied before the task starts, because from then on the writer is used by that task.
  std::string boundary = w.Boundary();
  const std::string big(1 << 20, 'z');
  // The pipe does not buffer: the writer task can only finish while this task reads.
  auto task = base::spawn("multipart writer", [&, pw = writer.get()] {
    auto part = w.CreateFormFile("work", "workfile.bin");
    if (part) (void)base::writeString(**part, big);
    (void)w.WriteField("buyersecret", "s3cret");
    (void)w.Close();
    (void)pw->close();
  });
  MultipartReader r(*reader, boundary);
  base::Error end;
  auto parts = readAllParts(r, 4096, end);
  // Has to come after the reading, or both tasks would wait for each other.
  task.join();
  EXPECT_TRUE(end.is(base::ErrEOF)) << end.message();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].file, "workfile.bin");
  EXPECT_EQ(parts[0].data, big);
  EXPECT_EQ(parts[1].name, "buyersecret");
  EXPECT_EQ(parts[1].data, "s3cret");
}

// The part after the last slash. Without a slash, rfind gives npos, and adding 1 wraps to 0, so
// the whole path is returned. The view points into the argument, which must outlive it.
std::string_view fs_basename(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Only builds a name and creates nothing. The process id and a random number keep parallel runs
// apart.
std::string tempPath(const char* stem) {
  return fmt::format("{}/{}-{}-{}", ::testing::TempDir(), stem, getpid(), std::random_device()());
}

TEST(MultipartWriter, PythonEmailParserReadsOurOutput) {
  std::string binary;
  // The email parser splits lines on bare CR and LF, so this data holds none.
  for (int i = 0; i < 5000; ++i) {
    char c = static_cast<char>(i % 256);
    if (c != '\r' && c != '\n') binary.push_back(c);
  }
  // The names with a quote and a backslash check that another parser undoes the escaping. The
  // content types stay empty because they are not compared.
  std::vector<ReadPart> parts = {
      {"work", "workfile.bin", "", binary},
      {"buyersecret", "", "", "0123456789abcdef"},
      {"na\"me", "fi\\le.bin", "", "--x--"},
  };
  std::string boundary;
  std::string body = writeBody(parts, boundary);
  std::string path = tempPath("mp");
  {
    std::ofstream f(path, std::ios::binary);
    // The parser expects a whole message, so a Content-Type header and an empty line go before the
    // body. The generated boundary is hexadecimal and needs no quotes.
    f << "Content-Type: multipart/form-data; boundary=" << boundary << "\r\n\r\n" << body;
  }
  std::string script = tempPath("mp.py");
  {
    std::ofstream f(script);
    // Prints one line per part: form name, file name and data in hexadecimal, which keeps binary
    // data on a single line. A failed assertion gives a nonzero exit status, checked below.
    f << "import sys, email, email.policy\n"
         "msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.HTTP)\n"
         "assert msg.is_multipart() and not msg.defects, msg.defects\n"
         "for p in msg.iter_parts():\n"
         "    data = p.get_payload(decode=True)\n"
         "    print(p.get_param('name', header='content-disposition'), p.get_filename() or '', data.hex())\n";
  }
  std::string cmd = "python3 " + script + " " + path;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // Waits for the script to finish, so both files can be removed afterwards, and before the ASSERT
  // that might leave the test.
  int rc = pclose(pipe);
  std::remove(path.c_str());
  std::remove(script.c_str());
  ASSERT_EQ(rc, 0) << out;
  std::istringstream lines(out);
  for (const auto& p : parts) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // Python's print puts one blank between its values, so a part without a file name has two
    // blanks in a row.
    std::string expected = p.name + " " + p.file + " " + base::hexEncode(p.data);
    if (p.file.empty()) expected = p.name + "  " + base::hexEncode(p.data);
    EXPECT_EQ(line, expected);
  }
}

std::string run(const std::string& cmd) { return net::testing::commandOutput(cmd); }

TEST(Multipart, ReadsWhatCurlSendsToARealServer) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  std::string file = tempPath("upload");
  std::string content;
  // Goes through all values from 0 to 250 in a cycle of 251 bytes, so the upload contains CR and
  // LF bytes.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>((i * 31) % 251));
  {
    std::ofstream f(file, std::ios::binary);
    f << content;
  }
  // The handler answers with one line per part: form name, file name, size,
  // and whether the content is the uploaded file's.
  Server server([&](ResponseWriter& w, Request& req) {
    auto r = NewRequestMultipartReader(req);
    if (!r) {
      (void)base::writeString(w, "not multipart: " + r.error().message());
      return;
    }
    base::Error end;
    std::string answer;
    for (const auto& p : readAllParts(**r, 1000, end)) {
      // The upload is reported by a single word when it matches byte for byte; other data is
      // echoed, so a mismatch shows in the output.
      answer += fmt::format("{} [{}] {} {}\n", p.name, p.file, p.data.size(), p.data == content ? "file" : p.data);
    }
    // Adds the final error without a line break, which is why the expected answers end in "EOF".
    answer += end.message();
    (void)base::writeString(w, answer);
  });
  // Port 0 lets the system choose a free port, so the URL can only be built from address()
  // afterwards.
  ASSERT_TRUE(server.listen("127.0.0.1", 0).has_value());
  server.start();
  std::string url = fmt::format("http://{}/buy/x", server.address());
  // The name "data" is used twice, for a file and for a field. Both must appear, in the order
  // sent.
  EXPECT_EQ(run(fmt::format("curl -s -F price=5 -F 'data=@{};filename=work.bin' -F note=second -F 'data=later' {}",
                            file, url)),
            "price [] 1 5\ndata [work.bin] 300000 file\nnote [] 6 second\ndata [] 5 later\nEOF");
  // multipart/mixed: curl marks the part "attachment", so it has a file name but no form name.
  EXPECT_EQ(run(fmt::format("curl -s -H 'Content-Type: multipart/mixed' -F 'data=@{};type=application/x-work' {}",
                            file, url)),
            " [" + std::string(fs_basename(file)) + "] 300000 file\nEOF");
  // Without -F, curl labels the body as a URL-encoded form, so the handler has to answer with the
  // error.
  EXPECT_EQ(run(fmt::format("curl -s --data-binary @{} {}", file, url)),
            "not multipart: request Content-Type isn't multipart/form-data");
  server.stop();
  std::remove(file.c_str());
}

}  // namespace
}  // namespace fenwox::net::message
