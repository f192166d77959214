// The version of the node and of the programs that ship with it, in one
// place: the node's start-up, its /version route and the companion tools
// all print it.
#pragma once

#include <string_view>

namespace fenwox::base {

inline constexpr std::string_view kVersion = "0.7.0";

}  // namespace fenwox::base
