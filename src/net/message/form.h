// Forwards the form codec's names into net::message for the code that still
// spells them so; the codec itself lives in base/form_values.h (below the
// HTTP layer, for the records and the market's books). New code includes
// that header directly; this one goes once its last users have moved.
#pragma once

#include "base/form_values.h"

namespace fenwox::net::message {

using base::ParseQuery;
using base::Values;

}  // namespace fenwox::net::message
