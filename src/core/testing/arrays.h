// Small builders of TypedArray values for the engine's tests.
#pragma once

#include <cstring>
#include <initializer_list>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "types/array.h"

namespace kestrava::testing {

// An array of `shape` whose elements are `values` of type T, stored as `d`.
template <class T>
TypedArray array_of(std::vector<size_t> shape, const std::vector<T>& values, Dtype d) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  auto a = TypedArray::make(std::move(shape), std::move(bytes), d);
  EXPECT_TRUE(a) << a.error().text();
  return a ? std::move(*a) : TypedArray();
}

inline TypedArray f64_array(std::vector<size_t> shape, std::vector<double> values) {
  return array_of(std::move(shape), values, Dtype::F64);
}

// An array of `shape` and `d` whose bytes run seed, seed + 1, ... (mod 256),
// so every array of a test is distinct and its bytes recognisable.
inline TypedArray filled(std::vector<size_t> shape, Dtype d, uint8_t seed) {
  size_t n = dtype::item_size(d);
  for (size_t s : shape) n *= s;
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), seed);
  return TypedArray::make(std::move(shape), std::move(bytes), d).value();
}

// The elements of an f64 array.
inline std::vector<double> f64_values(const TypedArray& a) {
  auto v = a.to_f64_vec();
  EXPECT_TRUE(v) << v.error().text();
  return v ? *v : std::vector<double>{};
}

}  // namespace kestrava::testing
