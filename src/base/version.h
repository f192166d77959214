// The version of the node and of the programs that ship with it, and the
// build's label, in one place: the node's start-up, its /version route and
// /metrics, and the companion tools all print them.
#pragma once

#include <string_view>

namespace fenwox::base {

inline constexpr std::string_view kVersion = "0.7.0";

// The label printed after the version; empty unless set at build time (CMake
// cache variable FENWOX_BUILD_LABEL).
std::string_view BuildLabel();

}  // namespace fenwox::base
