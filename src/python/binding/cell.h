// The per-object thread binding and borrow counter that guard the objects
// holding engine state (a store, a transaction, a reader).
#pragma once

#include <cstdint>
#include <string_view>
#include <thread>

namespace kestrava::py {

// How a call holds its object: Free runs no check at all, None only checks
// the thread, Shared and Exclusive also borrow the object for the call.
enum class Access : uint8_t { Free, None, Shared, Exclusive };

struct BindingCell {
  std::thread::id thread = std::this_thread::get_id();
  // 0: free; n > 0: n shared borrows; kExclusive: one exclusive borrow.
  int64_t borrows = 0;
  static constexpr int64_t kExclusive = -1;
};

// Stops with the fatal internal error "{binding_name} is unsendable, but sent
// to another thread" when called from a thread other than the object's.
void check_thread(const BindingCell& cell, std::string_view binding_name);

// Holds a borrow for its lifetime. A shared borrow while an exclusive one is
// held raises RuntimeError "Already mutably borrowed"; an exclusive borrow
// while any is held raises RuntimeError "Already borrowed". Either way the
// counter is left as it was.
class BorrowGuard {
 public:
  BorrowGuard(BindingCell& cell, Access access);
  ~BorrowGuard();
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;

 private:
  BindingCell& cell_;
  Access access_;
};

}  // namespace kestrava::py
