// Guarded calls: an exception that would end a task of the trading engine (a
// Fault, or an exception thrown by a library below, such as an HTTP parser
// refusing an oversized header field) becomes an error of that task, so
// that its owner releases what the task held — handles, registered
// activities, blockers — on the same path as for any other failure.
// Stateless; thread-safe.
#pragma once

#include "base/error.h"

namespace fenwox::client {

// The error for the exception being handled: "Unexpected exception: <what>".
// Call it inside a catch block only.
base::Error currentExceptionError();

// Runs `f`, which returns a base::Result, and returns its result, or the
// error of an exception that escaped it.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return base::fail(currentExceptionError());
  }
}

}  // namespace fenwox::client
