/*
 * Creates the generator on first call and never deletes it, so no exit-time destructor runs.
 */
#include "product/signal_generator.h"

namespace vellicor::product {

rollcall::SignalGenerator& SignalGenerator() {
  static rollcall::DefaultSignalGenerator* generator = new rollcall::DefaultSignalGenerator();
  return *generator;
}

}  // namespace vellicor::product
