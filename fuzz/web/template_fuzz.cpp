// Fuzz target: parsing and rendering arbitrary template text must end with
// output or an error, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/stream.h"
#include "webtemplate/functions.h"
#include "webtemplate/template.h"

namespace wt = fenwox::webtemplate;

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
