#include <gtest/gtest.h>

#include "storage/hdf5/backend.h"
#include "testing/backend_contract.h"
#include "testing/temp_dir.h"

KESTRAVA_BACKEND_CONTRACT(Hdf5, [] {
  auto dir = std::make_shared<kestrava::testing::TempDir>();
  auto backend = kestrava::Hdf5Backend::create(dir->file("arrays.h5").string(),
                                               kestrava::CompressionPolicy::deflate(3, true));
  EXPECT_TRUE(backend) << backend.error().to_string();
  return kestrava::testing::BackendUnderTest{backend ? std::move(*backend) : nullptr, dir};
})
