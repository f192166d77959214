// The node's option table parsed from arbitrary arguments (NUL-separated in
// the input): parsing must end with a result, never crash, and the usage text
// goes nowhere.
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/stream.h"
#include "client/cmd/fenwox-client/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  fenwox::base::FlagSet flags("fenwox-client", fenwox::base::ErrorHandling::ContinueOnError);
  fenwox::base::DiscardWriter out;
  flags.setOutput(&out);
  fenwox::client::cmd::fenwox_client::Settings s;
  fenwox::client::cmd::fenwox_client::registerFlags(flags, s);
  auto r = flags.parse(args);
  // Whatever was left unparsed is a suffix of the arguments.
  if (r && flags.args().size() > args.size()) __builtin_trap();
  return 0;
}
