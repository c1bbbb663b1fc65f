// A store on disk in a temporary directory, for the tests of saving,
// compaction and verification: creating and opening it, filling it with a
// mix of packed, forecast and irregular series, reading every row back, and
// what lies in the directory.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/hdf5/backend.h"
#include "maintenance/save_faults.h"
#include "store/store.h"
#include "testing/add_requests.h"
#include "testing/temp_dir.h"

namespace kestrava::testing {

// The value of a call that must succeed; a failure throws, failing the test.
template <class T>
T ok(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}
inline void ok(const Status& s) {
  if (!s) throw std::runtime_error(s.error().to_string());
}

// How many point-read plans the store's array file has made since it opened.
inline uint64_t point_plans_made(Store& s) {
  return dynamic_cast<Hdf5Backend&>(s.backend()).lock()->point_plans_made;
}

// Runs `work` in a child process that then ends as a kill would end it:
// nothing is closed, no file flushed. Whether the child got that far.
bool killed_after(const std::function<void()>& work);

// What a writer of the store at `path` (which holds rows) leaves when it is
// killed in an add after earlier commits: the array file's journal holding
// the records of that add, and the catalog's "-wal" (with its "-shm")
// holding the frames of the commits made since it opened.
void kill_a_writer(const std::filesystem::path& path);

// Leaves a hot rollback journal beside a catalog made at `db`: a create
// killed while SQLite makes the catalog, once its first transaction wrote
// the file and before it deleted its journal.
void leave_hot_rollback_journal(const std::filesystem::path& db);

class DiskStoreTest : public ::testing::Test {
 protected:
  DiskStoreTest() : path_(dir_.file("store.h5")) {}
  ~DiskStoreTest() override { store::set_save_fault({}); }

  Store create(const std::filesystem::path& path,
               CompressionPolicy policy = CompressionPolicy::deflate(3, true)) {
    return ok(Store::create_with_catalog(path, false, policy, CatalogMode::Attached));
  }
  Store create() { return create(path_); }
  Store open(const std::filesystem::path& path, CatalogMode mode = CatalogMode::Attached,
             bool read_only = false) {
    return ok(Store::open_with_catalog(path, read_only, mode));
  }
  Store open(CatalogMode mode = CatalogMode::Attached) { return open(path_, mode); }

  // Two hourly series packed together, a forecast in a dataset of its own
  // and a series on explicit instants, added in one call for component
  // `owner`; `offset` makes the contents differ.
  static std::vector<TimeSeriesId> fill(Store& s, double offset = 0, int64_t owner = 7) {
    const Period hour = Period::fixed_millis(kHourMs);
    std::vector<AddRequest> batch = {
        add_request(single_series("a", hour, 24, offset), {}, owner),
        add_request(single_series("b", hour, 24, offset + 100), {}, owner),
        add_request(deterministic_series("fc", hour, hour, 2, offset + 50), {}, owner),
        add_request(NonSequentialTimeSeries(hours(3), ramp({3}, offset + 200), "ns"), {}, owner),
    };
    return ok(s.add_time_series_bulk(batch));
  }

  // Every row reads back; returns their names in catalog order.
  static std::vector<std::string> read_all(Store& s) {
    std::vector<std::string> names;
    for (const TimeSeriesMetadata& row : ok(s.list_metadata(ListFilter{}))) {
      auto value = s.read_by_id(*row.id, ReadWindow{});
      EXPECT_TRUE(value) << row.name << ": " << value.error().to_string();
      names.push_back(row.name);
    }
    return names;
  }

  static bool holds(Store& s, const TypedArray& a) {
    return ok(s.backend().contains(hash::array_hash(a)));
  }

  static Hdf5Backend& hdf5_of(Store& s) { return dynamic_cast<Hdf5Backend&>(s.backend()); }

  // Packed dataset name -> column count, of the store's array file.
  static std::map<std::string, size_t> packed_widths(Store& s) {
    std::map<std::string, size_t> out;
    auto inner = hdf5_of(s).lock();
    for (const auto& [name, state] : inner->datasets) out[name] = state.columns.size();
    return out;
  }

  // The names of the directory's files, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& entry : entries(dir_.path()))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Whether any file of the directory has `part` in its name.
  bool any_file_with(std::string_view part) const {
    for (const std::string& f : files())
      if (f.find(part) != std::string::npos) return true;
    return false;
  }

  // Runs `work` in a child process that kills itself with SIGKILL when a
  // save reaches `step`; whether it died of that kill. The parent holds no
  // store open meanwhile.
  static bool killed_at(store::SaveStep step, const std::function<void()>& work);

  // The catalog file's stamp, read through its own connection.
  static std::optional<std::string> catalog_stamp(const std::filesystem::path& path);

  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace kestrava::testing
