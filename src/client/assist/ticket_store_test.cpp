#include "client/assist/ticket_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace fenwox::client::assist {
namespace {

oxel::SKey key(unsigned char first) {
  oxel::SKey k;
  k.bytes[0] = first;
  return k;
}

// Handprints that match each other (three shared fingers) or not.
Handprint alike(unsigned char fourth) { return HandprintFromKeys(std::vector<oxel::SKey>{key(1), key(2), key(3), key(fourth)}); }
Handprint unlike() { return HandprintFromKeys(std::vector<oxel::SKey>{key(100), key(101), key(102), key(103)}); }

class TicketStoreTest : public ::testing::Test {
 protected:
  void init(const std::string& id, const Handprint& h) {
    store_->InitNode(id, h, [this, id](const std::string& t) { grants_[id].push_back(t); });
  }
  std::string dump() {
    base::StringWriter w;
    EXPECT_TRUE(store_->Dump(w));
    return w.text;
  }
  std::unique_ptr<TicketStore> store_ = NewTicketStore();
  std::map<std::string, std::vector<std::string>> grants_;
};

TEST_F(TicketStoreTest, EmptyDumpIsTheFixedTexts) {
  EXPECT_EQ(dump(),
            "Tickets\ndigraph tickets {\n}\n\nConnections\ndigraph edges {\n}\n\n"
            "Past Connections\ndigraph past_edges {\n}\n");
}

TEST_F(TicketStoreTest, ATicketGoesToAtMostOneOtherMatchingNode) {
  init("A", alike(4));
  init("B", alike(5));
  init("C", alike(6));
  init("D", unlike());
  store_->NewTicket("http://a/x/assist/00", "A");
  size_t granted = grants_["B"].size() + grants_["C"].size();
  EXPECT_EQ(granted, 1u);
  EXPECT_TRUE(grants_["A"].empty());  // never to its own source
  EXPECT_TRUE(grants_["D"].empty());  // handprint does not match
  // A second ticket from A goes to the other of B and C, never twice to the same one.
  store_->NewTicket("http://a/x/assist/01", "A");
  EXPECT_EQ(grants_["B"].size(), 1u);
  EXPECT_EQ(grants_["C"].size(), 1u);
  // A third waits: every node that may take one has been helped by A.
  store_->NewTicket("http://a/x/assist/02", "A");
  EXPECT_EQ(grants_["B"].size() + grants_["C"].size(), 2u);
  EXPECT_NE(dump().find("  \"" + alike(4).String() + "\" -> \"http://a/x/assist/02\";\n"), std::string::npos);
}

TEST_F(TicketStoreTest, ReRegisteredNodeMayBeHelpedAgainAndPastCountGrows) {
  init("A", alike(4));
  init("B", alike(5));
  store_->NewTicket("t1", "A");
  ASSERT_EQ(grants_["B"], std::vector<std::string>{"t1"});
  store_->NewTicket("t2", "A");  // waits: the edge A -> B exists
  EXPECT_EQ(grants_["B"].size(), 1u);
  std::string d = dump();
  EXPECT_NE(d.find(" \"A\" -> \"" + alike(4).String() + "\";\n  \"" + alike(4).String() + "\" -> \"t2\";\n"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("digraph edges {\n  \"A\" -> \"B\";\n}"), std::string::npos) << d;
  EXPECT_NE(d.find("  \"A\" -> \"B\" [label=\"1\"];\n"), std::string::npos) << d;

  store_->ExitNode("B");
  init("B", alike(5));  // takes the waiting ticket
  EXPECT_EQ(grants_["B"], (std::vector<std::string>{"t1", "t2"}));
  d = dump();
  EXPECT_NE(d.find("  \"A\" -> \"B\" [label=\"2\"];\n"), std::string::npos) << d;
  EXPECT_NE(d.find("digraph tickets {\n}"), std::string::npos) << d;
}

TEST_F(TicketStoreTest, UnknownSourceDropsAndDuplicatesAreStoredOnce) {
  store_->NewTicket("t", "nobody");
  init("B", alike(5));
  EXPECT_TRUE(grants_["B"].empty());
  init("A", unlike());
  store_->NewTicket("t", "A");
  store_->NewTicket("t", "A");
  std::string d = dump();
  EXPECT_EQ(d.find("\"t\""), d.rfind("\"t\""));
  EXPECT_NE(d.find("\"t\""), std::string::npos);
  // The source's exit drops its waiting tickets.
  store_->ExitNode("A");
  EXPECT_EQ(dump().find("\"t\""), std::string::npos);
}

TEST_F(TicketStoreTest, InitNodeTakesWaitingTicketsFromSeveralSources) {
  init("A", alike(4));
  init("C", alike(6));
  store_->NewTicket("fromA", "A");  // granted to C at once
  ASSERT_EQ(grants_["C"].size(), 1u);
  store_->SetNodeInterested("C", false);
  store_->NewTicket("fromA2", "A");
  store_->NewTicket("fromC", "C");
  EXPECT_EQ(grants_["C"].size(), 1u);  // not interested: nothing more
  EXPECT_EQ(grants_["A"], std::vector<std::string>{"fromC"});
  store_->SetNodeInterested("C", true);  // does not look at waiting tickets
  EXPECT_EQ(grants_["C"].size(), 1u);
  init("B", alike(5));
  EXPECT_EQ(grants_["B"], std::vector<std::string>{"fromA2"});
  store_->NewTicket("fromA3", "A");
  store_->NewTicket("fromC2", "C");
  // B got one from A already; only C's new one is left for it.
  EXPECT_EQ(grants_["B"], (std::vector<std::string>{"fromA2", "fromC2"}));
}

TEST_F(TicketStoreTest, InitNodeGrantsTicketsOfTwoSources) {
  init("A", alike(4));
  init("C", alike(6));
  store_->SetNodeInterested("A", false);
  store_->SetNodeInterested("C", false);
  store_->NewTicket("a", "A");
  store_->NewTicket("c", "C");
  init("B", alike(5));
  std::vector<std::string> got = grants_["B"];
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c"}));
}

class FailingWriter : public base::Writer {
 public:
  base::Result<void> write(std::span<const char>) override { return base::fail(base::Error::make("disk full")); }
};

TEST_F(TicketStoreTest, DumpReturnsTheFirstWriteError) {
  FailingWriter w;
  auto r = store_->Dump(w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
}

}  // namespace
}  // namespace fenwox::client::assist
