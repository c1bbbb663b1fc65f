/*
 * Checks that each listed dtype matches itself and that a mismatch gives the exact error text.
 */
#include "storage/check_dtype.h"

#include <gtest/gtest.h>

namespace kestrava::storage {
namespace {

TEST(CheckDtype, EqualPassesAndMismatchNamesBoth) {
  ContentHash hash{};
  // Marking both end bytes shows that the message prints the whole hash in byte order.
  hash.bytes[0] = 0xab;
  hash.bytes[31] = 0x01;
  for (Dtype d : dtype::kAll) EXPECT_TRUE(check_dtype(hash, d, d));
  auto err = check_dtype(hash, Dtype::I32, Dtype::F64);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), TimeSeriesError::Kind::IntegrityError);
  EXPECT_EQ(err.error().text(), "array ab" + std::string(60, '0') +
                                    "01 is stored as i32 but the catalog says f64");
  EXPECT_FALSE(check_dtype(hash, Dtype::U8, Dtype::Bool));
}

}  // namespace
}  // namespace kestrava::storage
