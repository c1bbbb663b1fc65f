/*
 * Enforces the thread and borrow rules of one BindingCell. The counter is a plain integer without
 * a lock, so check_thread has to pass before a BorrowGuard is made on a thread-bound object.
 */
#include "binding/cell.h"

#include <Python.h>

#include <fmt/format.h>

#include "binding/errors.h"
#include "error.h"

namespace kestrava::py {

void check_thread(const BindingCell& cell, std::string_view binding_name) {
  if (cell.thread != std::this_thread::get_id()) {
    kestrava::fatal(fmt::format("{} is unsendable, but sent to another thread", binding_name));
  }
}

BorrowGuard::BorrowGuard(BindingCell& cell, Access access) : cell_(cell), access_(access) {
  if (access_ == Access::Shared) {
    // Raising before the counter changes matters: a constructor that throws gets no destructor
    // call to undo it.
    if (cell_.borrows == BindingCell::kExclusive) {
      raise(PyExc_RuntimeError, "Already mutably borrowed");
    }
    ++cell_.borrows;
  } else if (access_ == Access::Exclusive) {
    if (cell_.borrows != 0) raise(PyExc_RuntimeError, "Already borrowed");
    cell_.borrows = BindingCell::kExclusive;
  }
}

BorrowGuard::~BorrowGuard() {
  if (access_ == Access::Shared) {
    --cell_.borrows;
  } else if (access_ == Access::Exclusive) {
    cell_.borrows = 0;
  }
}

}  // namespace kestrava::py
