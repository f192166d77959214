// Fuzz target: parsing and rendering arbitrary template text must end with
// output or an error, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/stream.h"
#include "client/cmd/fenwox-client/webtemplate/functions.h"
#include "client/cmd/fenwox-client/webtemplate/template.h"

namespace wt = fenwox::client::cmd::fenwox_client::webtemplate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  wt::TemplateSet set(wt::FunctionMap{{"dict", wt::dict}, {"text", wt::textFunction({{"page.home", "Home"}})}});
  if (!set.parse("f", text)) return 0;
  wt::Value page(wt::Map{{"ParticipantId", wt::Value("1Abc")},
                         {"ServerURL", wt::Value("http://m/")},
                         {"Page", wt::Value("<home>")},
                         {"List", wt::Value(wt::List{wt::Value(1), wt::Value("two"), wt::Value(true)})}});
  fenwox::base::DiscardWriter out;
  (void)set.execute(out, "f", page);
  return 0;
}
