// The behaviour every StorageBackend must show, written once as a GoogleTest
// value-parameterised suite. A backend joins it with one line:
//   KESTRAVA_BACKEND_CONTRACT(Memory, [] { return BackendUnderTest{std::make_unique<MemoryBackend>(), nullptr}; })
// The factory runs once per test and hands back a fresh, empty, writable
// backend, plus anything that must outlive it (a scratch directory).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storage/backend.h"

namespace kestrava::testing {

struct BackendUnderTest {
  std::unique_ptr<StorageBackend> backend;
  // Kept alive as long as the backend, and released after it.
  std::shared_ptr<void> keep_alive;
};

struct BackendContractParam {
  std::string name;
  std::function<BackendUnderTest()> make;
};

class BackendContract : public ::testing::TestWithParam<BackendContractParam> {
 protected:
  void SetUp() override;
  void TearDown() override;
  StorageBackend& backend() { return *under_.backend; }

 private:
  BackendUnderTest under_;
};

std::string backend_contract_name(const ::testing::TestParamInfo<BackendContractParam>& info);

}  // namespace kestrava::testing

// Invoked at global scope, once per backend.
#define KESTRAVA_BACKEND_CONTRACT(Name, ...)                                       \
  namespace kestrava::testing {                                                    \
  INSTANTIATE_TEST_SUITE_P(Name, BackendContract,                                  \
                           ::testing::Values(BackendContractParam{#Name, (__VA_ARGS__)}), \
                           backend_contract_name);                                 \
  }
