/*
 * Checks append_to_file_name against a table of plain, slash-ended and nameless paths.
 */
#include "file_name.h"

#include <gtest/gtest.h>

namespace kestrava {
namespace {

// x/y/ is trimmed so y takes the suffix; x/.. is kept and gains store.
TEST(AppendToFileName, Table) {
  const struct {
    const char* path;
    const char* suffix;
    const char* expected;
  } cases[] = {
      {"data/run.h5", ".sqlite", "data/run.h5.sqlite"},
      {"x/y", "-wal", "x/y-wal"},
      {"run.h5", ".sqlite", "run.h5.sqlite"},
      {"x/y/", ".sqlite", "x/y.sqlite"},
      {"/", ".sqlite", "/store.sqlite"},
      {"", ".sqlite", "store.sqlite"},
      {".", ".sqlite", "./store.sqlite"},
      {"x/..", ".sqlite", "x/../store.sqlite"},
      {"x/.", "-wal", "x/./store-wal"},
      {"a.b/c\xff", "-shm", "a.b/c\xff-shm"},
  };
  // Compared as strings, since path equality would take x//y for x/y.
  for (const auto& c : cases)
    EXPECT_EQ(append_to_file_name(c.path, c.suffix).native(), c.expected) << c.path;
}

}  // namespace
}  // namespace kestrava
