/*
 * Compiles the build's label macro into one function.
 */
#include "base/version.h"

#ifndef FENWOX_BUILD_LABEL
// Without this fallback, builds defining no label fail to compile.
#define FENWOX_BUILD_LABEL ""
#endif

namespace fenwox::base {

std::string_view BuildLabel() { return FENWOX_BUILD_LABEL; }

}  // namespace fenwox::base
