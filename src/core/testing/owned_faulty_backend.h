// OwnedFaultyBackend: a FaultyBackend that owns the backend it wraps, so a
// Store can own the pair while a test keeps a pointer to arm faults.
#pragma once

#include <memory>
#include <utility>

#include "testing/faulty_backend.h"

namespace kestrava::testing {

namespace detail {
// Constructed before the FaultyBackend base, which keeps a reference to it.
struct WrappedBackend {
  std::unique_ptr<StorageBackend> wrapped;
};
}  // namespace detail

class OwnedFaultyBackend : private detail::WrappedBackend, public FaultyBackend {
 public:
  explicit OwnedFaultyBackend(std::unique_ptr<StorageBackend> inner)
      : detail::WrappedBackend{std::move(inner)}, FaultyBackend(*wrapped) {}
};

}  // namespace kestrava::testing
