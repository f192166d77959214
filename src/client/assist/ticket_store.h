// TicketStore: the buyer's broker of assistive download tickets.
//
// A seller that receives a JSON chunk list offers tickets: URLs from which
// another seller may copy the chunks it holds. The buyer's node registers
// every seller it transfers to (a node, with the handprint of its work and a
// grant callable), collects the tickets the sellers offer, and grants each
// ticket to at most one other node whose handprint matches the source's with
// threshold 3. Edges remember which source helped which node while both
// live, so no node is helped twice by the same source; past edges count all
// grants ever made, for the diagnostic dump.
//
// The process holds one store (`processTicketStore`), created before
// start-up. Thread-safety: every operation holds the store's one lock for
// its whole duration, including the grant callable, which therefore must not
// call back into the store and must return quickly.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/stream.h"
#include "client/assist/handprint.h"

namespace fenwox::client::assist {

using GrantFunc = std::function<void(const std::string& ticket)>;

class TicketStore {
 public:
  virtual ~TicketStore() = default;

  // Writes tickets, edges and past edges as three Graphviz digraphs; the
  // first write error ends the dump and is returned.
  virtual base::Result<void> Dump(base::Writer& w) = 0;
  // Forgets the node, its edges and its waiting tickets.
  virtual void ExitNode(const std::string& id) = 0;
  // Registers (or re-registers) a node as interested and offers it every
  // waiting ticket; several may be granted, from different sources.
  virtual void InitNode(const std::string& id, const Handprint& handprint, GrantFunc grant) = 0;
  // Registers a ticket offered by `source` and grants it to the first node
  // that may take it; a ticket known already is ignored, one whose source is
  // not registered is dropped.
  virtual void NewTicket(const std::string& ticket, const std::string& source) = 0;
  // Marks whether a registered node still wants help.
  virtual void SetNodeInterested(const std::string& id, bool interested) = 0;
};

// A new, empty store.
std::unique_ptr<TicketStore> NewTicketStore();

// The process-wide store.
TicketStore& processTicketStore();

}  // namespace fenwox::client::assist
