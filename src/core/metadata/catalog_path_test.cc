/*
 * Pins both spellings of a catalog path, plain name and immutable URI, by exact text, including
 * names SQLite would otherwise interpret.
 */
#include "metadata/catalog_path.h"

#include <gtest/gtest.h>

namespace kestrava::metadata {
namespace {

TEST(CatalogPath, PlainNamesNeverReadAsUrisOrSpecialNames) {
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"run.h5.sqlite", "run.h5.sqlite"},
      {"/abs/file:x", "/abs/file:x"},
      {"file:x?mode=memory", "./file:x?mode=memory"},
      {":memory:", "./:memory:"},
      {"File:x", "File:x"},  // SQLite only reads the lowercase prefix
      {"a#b%c?d", "a#b%c?d"},
  };
  for (const auto& c : cases) EXPECT_EQ(*plain_file_name(c.path), c.expected) << c.path;
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // stop at "a", a valid name.
  for (const std::string& bad : {std::string(), std::string("a\0b", 3)}) {
    const auto r = plain_file_name(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TimeSeriesError::Kind::Sqlite);
  }
}

TEST(CatalogPath, ImmutableUriEncodesEveryByteItCouldMisread) {
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/data/run.h5.sqlite", "file:///data/run.h5.sqlite?immutable=1"},
      {"//host/x", "file:////host/x?immutable=1"},
      {"rel/a b", "file:rel/a%20b?immutable=1"},
      {"/a#b%c?d", "file:///a%23b%25c%3Fd?immutable=1"},
      {"/back\\slash", "file:///back%5Cslash?immutable=1"},
      {"/x\xff\xfe~_-.", "file:///x%FF%FE~_-.?immutable=1"},
      {"file:x", "file:./file%3Ax?immutable=1"},
      {":memory:", "file:./%3Amemory%3A?immutable=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(immutable_uri(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace kestrava::metadata
