// The record JSON decoders: no crash, no hang; a failed decoding leaves the
// record unchanged, and whatever decodes re-encodes to a document that
// decodes to the same record. The first byte picks the decoder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/fenwox/account.h"
#include "common/fenwox/records.h"

namespace fw = fenwox::common::fenwox;

namespace {

template <typename T>
void check(std::string_view doc) {
  T record;
  const T before = record;
  auto r = record.UnmarshalJSON(doc);
  if (!r) {
    if (!(record == before)) std::abort();
    return;
  }
  T again;
  if (!again.UnmarshalJSON(record.MarshalJSON())) std::abort();
  if (!(again == record)) std::abort();
}

template <typename E>
void checkEnum(std::string_view raw) {
  E value{};
  const E before = value;
  auto r = fw::UnmarshalJSON(value, raw);
  if (!r && value != before) std::abort();
  if (r) {
    E again{};
    if (!fw::UnmarshalJSON(again, fw::MarshalJSON(value)) || again != value) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0: check<fw::Transaction>(doc); break;
    case 1: check<fw::Bid>(doc); break;
    case 2: check<fw::RawBid>(doc); break;
    case 3: check<fw::Tmessage>(doc); break;
    case 4: check<fw::ParticipantAccount>(doc); break;
    case 5: check<fw::Treceipt>(doc); break;
    case 6: check<fw::Thash>(doc); check<fw::Tkey>(doc); break;
    case 7: check<fw::Tsignature>(doc); break;
    case 8: checkEnum<fw::TxPhase>(doc); checkEnum<fw::RelationType>(doc); break;
    case 9: checkEnum<fw::AccountMovementType>(doc); break;
  }
  return 0;
}
