// Arbitrary form bodies posted to the market service's signed operations
// (bid, transaction message, deposit-address request): each must be refused
// with one of the refusal kinds (a 4xx answer), never accepted, never an
// internal error, and must book nothing.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/form_values.h"
#include "market/market.h"
#include "market/sqlite_store.h"
#include "market/trusted_key.h"

namespace {

namespace fm = fenwox::market;

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/fenwox-market-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    store = std::move(*fm::SqliteMarketStore::open(":memory:"));
    market = std::make_unique<fm::Market>(*store, *fm::LoadOrCreateTrustedKey(dir + "/trusted.wif"),
                                          fm::MarketOptions{});
  }
  ~Fixture() {
    ::unlink((dir + "/trusted.wif").c_str());
    ::rmdir(dir.c_str());
  }
  std::string dir;
  std::unique_ptr<fm::SqliteMarketStore> store;
  std::unique_ptr<fm::Market> market;
};

bool refusal(const fenwox::base::Error& e) {
  return e.is(fm::ErrBadRequest) || e.is(fm::ErrUnauthorized) || e.is(fm::ErrNoFunds) || e.is(fm::ErrNoSuchRecord) ||
         e.is(fm::ErrRejected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  auto form = fenwox::base::ParseQuery(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!form) return 0;
  auto bid = f.market->PlaceBid(*form);
  if (bid || !refusal(bid.error())) __builtin_trap();
  auto msg = f.market->SendTxMessage(form->Get("txid"), *form);
  if (msg || !refusal(msg.error())) __builtin_trap();
  auto dep = f.market->RequestDepositAddress(form->Get("participant"), *form);
  if (dep || !refusal(dep.error())) __builtin_trap();
  if (!f.store->RecentBids(1)->empty()) __builtin_trap();
  return 0;
}
