/*
 * Formats a call's whole text first, then passes it to the writer in one write.
 */
#include "oxel/printer.h"

#include <string>

namespace fenwox::oxel {

void writerPrinter::vprintf(std::string_view format, fmt::format_args args) {
  std::string text;
  // Tests the format, not the result.
  if (format.ends_with('\n')) {
    text = fmt::vformat(format, args);
  } else {
    std::string withNewline(format);
    withNewline.push_back('\n');
    text = fmt::vformat(withNewline, args);
  }
  (void)w_.write(std::span<const char>(text.data(), text.size()));
}

}  // namespace fenwox::oxel
