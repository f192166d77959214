#include "client/engine/guarded.h"

#include <exception>

namespace fenwox::client {

base::Error currentExceptionError() {
  try {
    throw;
  } catch (const std::exception& e) {
    return base::errorf("Unexpected exception: {}", e.what());
  } catch (...) {
    return base::Error::make("Unexpected exception of unknown type");
  }
}

}  // namespace fenwox::client
