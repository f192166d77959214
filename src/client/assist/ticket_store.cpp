/*
 * Passes each ticket from the node that brought it to one other interested node with a similar
 * handprint. A new ticket is tried on the known nodes, and if none takes it, it waits in the table
 * until a newly initialised node matches it. A grant removes the ticket and records an edge from
 * source to receiver, which bars further grants between the two in that direction until either is
 * reset. One mutex guards all the tables and is held through each public call.
 */
#include "client/assist/ticket_store.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace fenwox::client::assist {

namespace {

// Of the four fingers three must be shared, so one may differ.
constexpr int kMatchThreshold = 3;

struct nodeInfo {
  std::string nodeid;
  Handprint handprint;
  bool interested = true;
  GrantFunc grantFunc;
};

struct ticketInfo {
  std::string ticket;
  std::string source;
  Handprint handprint;  // the source's at the time the ticket arrived
};

struct edge {
  std::string from;
  std::string to;
  friend auto operator<=>(const edge&, const edge&) = default;
};

class ticketMan final : public TicketStore {
 public:
  base::Result<void> Dump(base::Writer& w) override {
    std::lock_guard lock(m_);
    auto put = [&w](const std::string& s) { return base::writeString(w, s); };
    if (auto r = put("Tickets\ndigraph tickets {\n"); !r) return r;
    for (const auto& [_, t] : tickets_) {
      if (auto r = put(fmt::format(" \"{}\" -> \"{}\";\n", t.source, t.handprint.String())); !r) return r;
      if (auto r = put(fmt::format("  \"{}\" -> \"{}\";\n", t.handprint.String(), t.ticket)); !r) return r;
    }
    if (auto r = put("}\n\nConnections\ndigraph edges {\n"); !r) return r;
    for (const auto& e : edges_) {
      if (auto r = put(fmt::format("  \"{}\" -> \"{}\";\n", e.from, e.to)); !r) return r;
    }
    if (auto r = put("}\n\nPast Connections\ndigraph past_edges {\n"); !r) return r;
    for (const auto& [e, n] : pastEdges_) {
      if (auto r = put(fmt::format("  \"{}\" -> \"{}\" [label=\"{}\"];\n", e.from, e.to, n)); !r) return r;
    }
    return put("}\n");
  }

  void ExitNode(const std::string& id) override {
    std::lock_guard lock(m_);
    resetNode(id);
  }

  void InitNode(const std::string& id, const Handprint& handprint, GrantFunc grant) override {
    std::lock_guard lock(m_);
    resetNode(id);
    nodeInfo& node = nodes_[id] = nodeInfo{id, handprint, true, std::move(grant)};
    // Each waiting ticket is tried once; a grant removes it from the table.
    std::vector<std::string> waiting;
    waiting.reserve(tickets_.size());
    for (const auto& [t, _] : tickets_) waiting.push_back(t);
    // The loop runs over copied names because match erases from the table. Of several tickets from
    // one source, at most one can be granted here, since the edge then exists.
    for (const auto& t : waiting) {
      if (auto it = tickets_.find(t); it != tickets_.end()) match(node, it);
    }
  }

  void NewTicket(const std::string& ticket, const std::string& source) override {
    std::lock_guard lock(m_);
    if (tickets_.contains(ticket)) return;
    auto src = nodes_.find(source);
    if (src == nodes_.end()) return;
    auto it = tickets_.emplace(ticket, ticketInfo{ticket, source, src->second.handprint}).first;
    // Nodes are tried in order of id, and the first that matches takes the ticket.
    for (auto& [_, node] : nodes_) {
      if (match(node, it)) return;
    }
  }

  void SetNodeInterested(const std::string& id, bool interested) override {
    std::lock_guard lock(m_);
    if (auto it = nodes_.find(id); it != nodes_.end()) it->second.interested = interested;
  }

 private:
  using TicketIt = std::map<std::string, ticketInfo>::iterator;

  // The one rule for granting; on a grant the ticket leaves the table.
  bool match(nodeInfo& node, TicketIt ticket) {
    if (node.nodeid == ticket->second.source || !node.interested) return false;
    edge e{ticket->second.source, node.nodeid};
    if (edges_.contains(e) || !ticket->second.handprint.Matches(node.handprint, kMatchThreshold)) return false;
    // Copied before the erase, which destroys the string that the grant still needs.
    std::string t = ticket->second.ticket;
    tickets_.erase(ticket);
    edges_.insert(e);
    ++pastEdges_[e];
    // Runs with m_ held, and the mutex is not recursive, so the callback must not call this store.
    if (node.grantFunc) node.grantFunc(t);
    return true;
  }

  void resetNode(const std::string& id) {
    nodes_.erase(id);
    // Frees the node's pairs for new grants; pastEdges_ keeps its counts, so Dump still shows
    // them.
    std::erase_if(edges_, [&](const edge& e) { return e.from == id || e.to == id; });
    std::erase_if(tickets_, [&](const auto& t) { return t.second.source == id; });
  }

  std::mutex m_;
  std::map<std::string, nodeInfo> nodes_;      // GUARDED_BY(m_)
  std::map<std::string, ticketInfo> tickets_;  // GUARDED_BY(m_)
  std::set<edge> edges_;                       // GUARDED_BY(m_)
  std::map<edge, int64_t> pastEdges_;          // GUARDED_BY(m_)
};

}  // namespace

std::unique_ptr<TicketStore> NewTicketStore() { return std::make_unique<ticketMan>(); }

TicketStore& processTicketStore() {
  static const std::unique_ptr<TicketStore> store = NewTicketStore();
  return *store;
}

}  // namespace fenwox::client::assist
