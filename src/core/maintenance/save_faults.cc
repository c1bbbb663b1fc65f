/*
 * One function-local static holds the fault, so the setter and every save step share the same
 * instance.
 */
#include "maintenance/save_faults.h"

namespace kestrava::store {

namespace {
SaveFault& installed() {
  static SaveFault fault;
  return fault;
}
}  // namespace

void set_save_fault(SaveFault fault) { installed() = std::move(fault); }

Status save_step(SaveStep step) {
  if (const SaveFault& fault = installed()) return fault(step);
  return {};
}

}  // namespace kestrava::store
