// Integrity verification: a sound store, and each kind of problem it finds
// (malformed catalog rows, pending arrays, dangling and corrupted arrays,
// time axes), in the order it reports them.
#include <hdf5.h>

#include <gtest/gtest.h>

#include "maintenance/maintenance.h"
#include "testing/disk_store.h"
#include "testing/memory_store.h"

namespace kestrava {
namespace {

using testing::add_request;
using testing::hours;
using testing::ok;
using testing::ramp;

class VerifyTest : public testing::DiskStoreTest {};

// Writes different values over the column of a packed array, in the closed
// file at `path`, as a disk fault would.
void corrupt_column(const std::filesystem::path& path, const ArrayLocation& at, size_t rows) {
  // Opened through HDF5 itself, not through a store, so no store may still have the file open. The
  // ASSERT macros below need a function that returns void.
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  const hid_t ds = H5Dopen2(file, at.path.c_str(), H5P_DEFAULT);
  ASSERT_GE(ds, 0);
  const hid_t space = H5Dget_space(ds);
  // Selects `rows` cells down a single column. With column 1 and 24 rows that is start {0, 1} and
  // count {24, 1}, which leaves the neighbouring arrays in the dataset untouched.
  const hsize_t start[] = {0, at.column}, count[] = {rows, 1};
  H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
  // The memory side has the same shape as the selection, since H5Dwrite needs equal element counts
  // on both sides.
  const hid_t memory = H5Screate_simple(2, count, nullptr);
  std::vector<double> junk(rows, -1.0);
  EXPECT_GE(H5Dwrite(ds, H5T_NATIVE_DOUBLE, memory, space, H5P_DEFAULT, junk.data()), 0);
  // With the default close behaviour HDF5 keeps a file open while objects in it are open, so each
  // handle is released before the store opens the file again.
  H5Sclose(memory);
  H5Sclose(space);
  H5Dclose(ds);
  H5Fclose(file);
}

TEST_F(VerifyTest, ASoundStoreGivesNoMessage) {
  Store s = create();
  fill(s);
  EXPECT_EQ(ok(Maintenance(s).verify_integrity()), std::vector<std::string>{});
}

TEST_F(VerifyTest, FindsEachProblemInOrder) {
  const ContentHash a = hash::array_hash(ramp({24}, 0));
  const ContentHash b = hash::array_hash(ramp({24}, 100));
  const ContentHash fc = hash::array_hash(ramp({4, 2}, 50));
  const ContentHash axis = hash::timestamps_hash(hours(3));
  {
    Store s = create();
    fill(s);
    // The location has to be asked for while the store is open; corrupt_column works on the closed
    // file.
    const ArrayLocation at = ok(s.backend().locate(b));
    {
      // Moving the store into an inner scope destroys it at the brace, which closes the file
      // before it is corrupted.
      Store closed = std::move(s);
    }
    corrupt_column(path_, at, 24);
  }
  Store s = open();
  // Removed from the backend only: the catalog rows stay and now refer to an array and a time axis
  // that the file lacks.
  ok(s.backend().remove_array(fc));
  ok(s.backend().remove_timestamps(axis));
  // Row "a" names an element type that does not exist.
  ASSERT_TRUE(s.catalog().connection().execute(
      "UPDATE time_series_associations SET element_type = 'f65' WHERE name = 'a'"));

  const std::vector<std::string> found = ok(Maintenance(s).verify_integrity());
  // One message each for the bad type of a, the missing fc, the altered b and the missing axis.
  // The array a gets no second message, as its row gives no usable element type to read it with.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0], "malformed catalog row: array " + hash::hash_hex(a) +
                          " has an invalid element_type \"f65\"");
  // The order of the two array messages is not part of the test. Once sorted, "dangling" comes
  // before "hash".
  std::vector<std::string> middle = {found[1], found[2]};
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle[0], "dangling reference: the catalog references array " + hash::hash_hex(fc) +
                           " but the array file does not hold it");
  // A prefix match, because the hash computed from the junk values is not spelled out here.
  EXPECT_EQ(middle[1].rfind("hash mismatch: stored=" + hash::hash_hex(b) + " computed=", 0), 0u)
      << middle[1];
  EXPECT_EQ(found[3], "dangling reference: the catalog references timestamp vector " +
                          hash::hash_hex(axis) + " but the array file does not hold it");
}

TEST_F(VerifyTest, MalformedHashColumnsAreReportedAndTheRestChecked) {
  Store s = create();
  fill(s);
  sqlite::Connection& conn = s.catalog().connection();
  // Enforcement is switched off so that the rows can be given hashes that no other table holds.
  ASSERT_TRUE(conn.execute("PRAGMA foreign_keys = OFF"));
  // The two updates break the columns in different ways: a blob of the wrong length here, a value
  // of the wrong type below.
  ASSERT_TRUE(conn.execute(
      "UPDATE time_series_associations SET data_hash = X'0102' WHERE name = 'a'"));
  ASSERT_TRUE(conn.execute(
      "UPDATE time_series_associations SET timestamps_hash = 'text' WHERE name = 'ns'"));
  const std::vector<std::string> found = ok(Maintenance(s).verify_integrity());
  EXPECT_EQ(found, (std::vector<std::string>{
                       "malformed catalog row: data_hash is 2 bytes, expected 32",
                       "malformed catalog row: timestamps_hash is text, expected a 32-byte blob",
                   }));
}

TEST_F(VerifyTest, PendingArraysAreCheckedWithoutTheArrayFile) {
  Store s = ok(Store::create_with_catalog(std::nullopt, true, CompressionPolicy::none(),
                                          CatalogMode::Memory));
  testing::StoreInternals::add_pending(
      s, add_request(testing::single_series("p", Period::fixed_millis(testing::kHourMs), 24, 5)));
  // Confirms that the array really is pending; otherwise an empty result would prove nothing about
  // the write buffer.
  EXPECT_TRUE(s.write_buffer().contains(hash::array_hash(ramp({24}, 5))));
  EXPECT_EQ(ok(Maintenance(s).verify_integrity()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrava
