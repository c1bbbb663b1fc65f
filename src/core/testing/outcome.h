// Checks the outcome of a fallible engine call against a table's expectation.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "error.h"

namespace kestrava::testing {

// An empty `error` expects success; otherwise InvalidParameter with exactly
// that text. `context` names the table row in failure output.
template <class T>
void expect_invalid_or_ok(const std::expected<T, TimeSeriesError>& r, const std::string& error,
                          const std::string& context) {
  if (error.empty()) {
    EXPECT_TRUE(r) << context << ": " << r.error().to_string();
    return;
  }
  ASSERT_FALSE(r) << context;
  EXPECT_TRUE(r.error().is(TimeSeriesError::Kind::InvalidParameter)) << context;
  EXPECT_EQ(r.error().text(), error) << context;
}

// The outcome of `r` without its value: nothing, or its error.
template <class T>
Status status_of(const Result<T>& r) {
  if (r) return {};
  return fail(r.error());
}

}  // namespace kestrava::testing
