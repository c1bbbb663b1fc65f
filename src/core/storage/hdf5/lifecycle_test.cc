/*
 * Runs the backend against real files in a temporary directory, through creation, reopening,
 * damage, disk failure and a poisoned lock. Most tests follow one path: build a store, close it so
 * that its content reaches the file, open it again and compare what was rebuilt with what was put
 * in. Damage is done through raw HDF5 calls between the close and the reopen, and disk errors come
 * from a hook in the journal. Tests that expect a refusal also compare the file's bytes before and
 * after, so the backend must be closed before each snapshot.
 */
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/hdf5/attr.h"
#include "storage/hdf5/backend.h"
#include "storage/hdf5/file.h"
#include "storage/hdf5/format.h"
#include "storage/hdf5/journal.h"
#include "storage/hdf5/typed_io.h"
#include "testing/arrays.h"
#include "testing/hdf5_inspect.h"
#include "testing/outcome.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using Kind = TimeSeriesError::Kind;

// 3,600,000 milliseconds make one hour, which appears as PT1H in the dataset names below.
PackGroup hourly() { return PackGroup::regular(Period::fixed_millis(3'600'000)); }

// Reads the file whole for comparison. A file that cannot be opened gives an empty vector and no
// error.
std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The names and texts of every attribute on `object`.
std::vector<std::pair<std::string, std::string>> attributes(hid_t object) {
  hdf5::Guard guard;
  std::vector<std::string> names;
  hsize_t idx = 0;
  // The callback only collects names, returning 0 to carry on; the texts are read once the
  // iteration is over.
  H5Aiterate2(
      object, H5_INDEX_NAME, H5_ITER_INC, &idx,
      [](hid_t, const char* name, const H5A_info_t*, void* data) -> herr_t {
        static_cast<std::vector<std::string>*>(data)->emplace_back(name);
        return 0;
      },
      &names);
  std::vector<std::pair<std::string, std::string>> out;
  // An attribute that cannot be read as text shows up as "?", so it fails a comparison instead of
  // vanishing from the list.
  for (const auto& n : names) out.emplace_back(n, hdf5::read_str_attr(object, n).value_or("?"));
  return out;
}

// A missing group fails the test but still returns an empty list, so the checks after it run.
std::vector<std::string> members(hid_t group, std::string_view path) {
  auto g = hdf5::open_group(group, path);
  EXPECT_TRUE(g) << path;
  return g ? hdf5::member_names(g->get()).value() : std::vector<std::string>{};
}

using testing::status_of;

// counting(4, 1) is 1, 2, 3, 4. Another `first` gives other content of the same length, and so
// another hash that fits the same packed dataset.
TypedArray counting(size_t n, double first) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + static_cast<double>(i);
  return testing::f64_array({n}, v);
}

// Each test gets its own directory, but all stores within a test share one path. A backend
// therefore has to be destroyed or closed before the next one is created or the file is edited.
class Lifecycle : public ::testing::Test {
 protected:
  std::string path() const { return tmp_.file("store.h5").string(); }
  // The files these tests open hold presized packed datasets with free
  // columns, as a rewrite of the store writes them; every file of the format
  // opens alike, however its datasets were sized.
  std::unique_ptr<Hdf5Backend> create(CompressionPolicy c = CompressionPolicy::deflate(3, true)) {
    auto b = Hdf5Backend::create(path(), c);
    EXPECT_TRUE(b) << b.error().to_string();
    if (!b) return nullptr;
    (*b)->set_packed_placement(hdf5::PackedPlacement::FreeColumn);
    return std::move(*b);
  }
  std::unique_ptr<Hdf5Backend> open(bool read_only = false) {
    auto b = Hdf5Backend::open(path(), read_only);
    EXPECT_TRUE(b) << b.error().to_string();
    return b ? std::move(*b) : nullptr;
  }
  // Opens the closed file read-write for a raw edit by `edit`.
  void edit(const std::function<void(hid_t file, hid_t single, hid_t timestamps)>& fn) {
    // An ASSERT that fails inside `fn` returns from `fn` alone, so the flush below still runs.
    hdf5::Guard guard;
    auto file = hdf5::open_file(path(), false).value();
    auto single = hdf5::open_group(file.get(), "time_series/single").value();
    auto ts = hdf5::open_group(file.get(), "time_series/timestamps").value();
    fn(file.get(), single.get(), ts.get());
    // Only what a flush reached is kept when the file closes.
    ASSERT_TRUE(hdf5::flush(file));
  }

  testing::TempDir tmp_;
};

TEST_F(Lifecycle, CreatedFileHasExactlyTheRootAttributesGroupsAndChunkCache) {
  auto b = create(CompressionPolicy::deflate(4, false));
  ASSERT_TRUE(b);
  // No generation was passed to create(), so the stamp is absent, which differs from an empty
  // text.
  EXPECT_EQ(b->generation(), std::nullopt);
  EXPECT_EQ(b->stats(), StorageStats{});
  EXPECT_EQ(b->stored_format_version(), "0.19.0");
  EXPECT_FALSE(b->pending_format_upgrade());
  EXPECT_TRUE(b->finish_format_upgrade());
  {
    // The block ends this lock before b.reset() destroys the mutex it holds.
    auto inner = b->lock();
    hid_t file = inner->file.get();
    EXPECT_THAT(attributes(file),
                UnorderedElementsAre(std::pair<std::string, std::string>{"data_format_version", "0.19.0"},
                                     std::pair<std::string, std::string>{"compression", "deflate:4:noshuffle"},
                                     std::pair<std::string, std::string>{"storage_backend", "hdf5"}));
    EXPECT_THAT(members(file, "/"), ElementsAre("time_series"));
    EXPECT_THAT(members(file, "time_series"), ElementsAre("single", "timestamps"));
    EXPECT_THAT(members(file, "time_series/single"), ElementsAre());
    hdf5::Guard guard;
    // The call returns a new property list that the caller must close, which the wrapper does.
    hdf5::Plist fapl(H5Fget_access_plist(file));
    size_t slots = 0, bytes = 0;
    double w0 = 0;
    ASSERT_GE(H5Pget_cache(fapl.get(), nullptr, &slots, &bytes, &w0), 0);
    EXPECT_EQ(slots, 8209u);
    // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB.
    EXPECT_EQ(bytes, 64u << 20);
    EXPECT_EQ(w0, 0.75);
  }
  b.reset();
  auto again = open();
  ASSERT_TRUE(again);
  // This policy differs from the one a file without the attribute gets, so a lost attribute would
  // show here.
  EXPECT_EQ(again->compression(), CompressionPolicy::deflate(4, false));
  EXPECT_EQ(again->stats(), StorageStats{});
  EXPECT_EQ(again->generation(), std::nullopt);
}

TEST_F(Lifecycle, CompressionPolicyIsWrittenAndReadBack) {
  for (auto policy : {CompressionPolicy::none(), CompressionPolicy::deflate(0, true),
                      CompressionPolicy::deflate(9, false), CompressionPolicy::deflate(3, true)}) {
    // create() refuses a path that exists, so each round clears the file of the round before.
    std::filesystem::remove(path());
    create(policy).reset();
    auto b = open(true);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->compression(), policy);
    // The temporary lock lasts to the end of the statement, so the file handle is used while it is
    // held.
    EXPECT_EQ(hdf5::read_str_attr(b->lock()->file.get(), "compression"),
              hdf5::format::compression_text(policy));
  }
}

TEST_F(Lifecycle, CreatingOverAnExistingFileFailsAndLeavesItAlone) {
  create().reset();
  const auto before = file_bytes(path());
  // The policy differs from that of the first file, so an overwrite could not leave the same bytes
  // behind.
  auto again = Hdf5Backend::create(path(), CompressionPolicy::none());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::IntegrityError);
  EXPECT_THAT(again.error().text(), StartsWith("hdf5: "));
  EXPECT_EQ(file_bytes(path()), before);
  // Parent directories are not made on the way; the library's own error comes back.
  auto missing_dir = Hdf5Backend::create(tmp_.file("no/such/dir.h5").string(), CompressionPolicy::none());
  ASSERT_FALSE(missing_dir);
  EXPECT_THAT(missing_dir.error().text(), StartsWith("hdf5: "));
}

TEST_F(Lifecycle, GenerationStampIsKeptAndRefusedOnReadOnly) {
  auto b = create();
  ASSERT_TRUE(b->set_generation("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(b->generation(), "0123456789abcdef0123456789abcdef");
  // The second stamp finds the attribute already there, so this covers replacing as well as first
  // writing.
  ASSERT_TRUE(b->set_generation("ffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(b->generation(), "ffffffffffffffffffffffffffffffff");
  ASSERT_TRUE(b->flush());
  b.reset();
  auto ro = open(true);
  // begin_write() refuses before the attribute is touched, so the old stamp still reads back
  // below.
  auto refused = ro->set_generation("00000000000000000000000000000000");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::ReadOnlyStore);
  EXPECT_EQ(ro->generation(), "ffffffffffffffffffffffffffffffff");
}

// A fresh file holding one packed array and one time axis; `damage` then
// edits it behind the backend's back.
struct BadFile {
  // Names the case in the trace of a failed check.
  const char* what;
  // Runs through edit(), on a file that no backend has open.
  std::function<void(hid_t file, hid_t single, hid_t timestamps)> damage;
  Kind kind;
  std::string message;  // the text, or the found version for IncompatibleFormat
};

TEST_F(Lifecycle, BadFilesAreRefusedWithTheirMessageAndLeftByteIdentical) {
  const TypedArray a = counting(4, 1);
  const ContentHash ha = hash::array_hash(a);
  // The name put_array() gives the dataset for `a`: f64 elements, length 4, hourly period. The
  // damage below finds the dataset by it.
  const std::string packed = "sts_f64_s_4_PT1H";
  auto set_version = [](std::string v) {
    // The text is captured by value, because the returned function runs long after set_version()
    // has ended.
    return [v](hid_t file, hid_t, hid_t) {
      ASSERT_TRUE(hdf5::replace_str_attr(file, "data_format_version", v));
    };
  };
  auto add_dataset = [](bool in_single, std::string name) {
    return [=](hid_t, hid_t single, hid_t ts) {
      // One byte is enough, as these files are refused for the name alone.
      const uint64_t one[] = {1};
      ASSERT_TRUE(hdf5::create_ds(in_single ? single : ts, name, Dtype::U8, one, std::nullopt,
                                  CompressionPolicy::none()));
    };
  };
  auto set_row = [](size_t r, std::vector<uint8_t> bytes) {
    return [=](hid_t, hid_t single, hid_t) {
      auto ds = hdf5::open_dataset(single, "sts_f64_s_4_PT1H_h").value();
      const uint64_t mem[] = {1, 64};
      // Ranges exclude their end, so r = 1 selects the second row and all 64 of its bytes. Only
      // row 0 is in use before the edit; a nonzero first byte makes the chosen row count as used
      // too.
      const hdf5::Range ranges[] = {{r, r + 1}, {0, 64}};
      ASSERT_TRUE(hdf5::write_sel(ds, Dtype::U8, bytes, mem, ranges));
    };
  };
  // The hash rows replaced by a dataset of `rows` x `width` elements of
  // `type`, never written.
  auto replace_rows = [&](uint64_t rows, uint64_t width, hid_t type) {
    return [=](hid_t, hid_t single, hid_t) {
      // The old link has to go first, since the name must be free for the new dataset.
      ASSERT_TRUE(hdf5::unlink(single, packed + "_h"));
      hdf5::Guard g;
      const hsize_t dims[] = {rows, width};
      hdf5::Space space(H5Screate_simple(2, dims, nullptr));
      hdf5::Dataset ds(H5Dcreate2(single, (packed + "_h").c_str(), type, space.get(),
                                  H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
      ASSERT_TRUE(ds.valid());
    };
  };
  std::vector<uint8_t> not_utf8(64, 'a');
  // The byte 0xFF occurs nowhere in valid UTF-8, so the row fails as text before it is parsed as a
  // hash.
  not_utf8[10] = 0xFF;
  // The letter g is valid text but no hex digit, so this row passes the text check and fails in
  // the hash parser.
  std::vector<uint8_t> not_hex(64, 'g');
  // The cases follow the order in which an open checks a file: version, names, then hash rows. "a"
  // and "arr" meet the two separate length tests, and 131073 rows is one more than the limit of
  // 131072.
  const BadFile cases[] = {
      {"no version",
       [](hid_t file, hid_t, hid_t) {
         hdf5::Guard g;
         ASSERT_GE(H5Adelete(file, "data_format_version"), 0);
       },
       Kind::IncompatibleFormat, "unspecified"},
      {"older", set_version("0.18.0"), Kind::IncompatibleFormat, "0.18.0"},
      {"newer", set_version("0.20.0"), Kind::IncompatibleFormat, "0.20.0"},
      {"padded", set_version("0.19.00"), Kind::IncompatibleFormat, "0.19.00"},
      {"newline", set_version("0.19.0\n"), Kind::IncompatibleFormat, "0.19.0\n"},
      {"stranger", add_dataset(true, "foo"), Kind::IntegrityError,
       "dataset foo has neither a 'sts_' nor an 'nsts_' prefix"},
      {"one letter", add_dataset(true, "a"), Kind::IntegrityError,
       "dataset a has neither a 'sts_' nor an 'nsts_' prefix"},
      {"short", add_dataset(true, "arr"), Kind::IntegrityError,
       "dataset arr has neither a 'sts_' nor an 'nsts_' prefix"},
      {"bad standalone hash", add_dataset(true, "arr_zz"), Kind::IntegrityError,
       "expected 64 hex chars, got \"zz\""},
      {"bad packed name", add_dataset(true, "sts_f64_s_4"), Kind::IntegrityError,
       "bad dataset name sts_f64_s_4"},
      {"stranger axis", add_dataset(false, "x"), Kind::IntegrityError,
       "unexpected object x in the timestamps group"},
      {"bad axis hash", add_dataset(false, "tsv_00"), Kind::IntegrityError,
       "expected 64 hex chars, got \"00\""},
      {"missing hash rows",
       [&](hid_t, hid_t single, hid_t) { ASSERT_TRUE(hdf5::unlink(single, packed + "_h")); },
       Kind::IntegrityError, "missing hash dataset sts_f64_s_4_PT1H_h"},
      {"row not utf-8", set_row(1, not_utf8), Kind::IntegrityError,
       "bad hash row 1 in sts_f64_s_4_PT1H_h"},
      {"row not hex", set_row(2, not_hex), Kind::IntegrityError,
       "expected 64 hex chars, got \"" + std::string(64, 'g') + "\""},
      // Hash rows too large to trust before they are read.
      {"hash rows of another width", replace_rows(1000, 32, H5T_STD_U8LE), Kind::IntegrityError,
       "damaged data in " + path() + ": dataset /time_series/single/sts_f64_s_4_PT1H_h has "
       "dimensions [1000, 32] where the format has [1 to 131072, 64]"},
      {"more hash rows than a row holds", replace_rows(131073, 64, H5T_STD_U8LE),
       Kind::IntegrityError,
       "damaged data in " + path() + ": dataset /time_series/single/sts_f64_s_4_PT1H_h has "
       "dimensions [131073, 64] where the format has [1 to 131072, 64]"},
      {"hash rows of wider elements", replace_rows(1000, 64, H5T_STD_U16LE),
       Kind::IntegrityError,
       "damaged data in " + path() + ": dataset /time_series/single/sts_f64_s_4_PT1H_h stores "
       "elements as 2-byte little-endian unsigned integer where the format has u8 (1-byte "
       "little-endian unsigned integer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path());
    {
      // The inner block closes the backend, so the file is complete before edit() opens it.
      auto b = create();
      ASSERT_TRUE(b->put_array(ha, a, hourly(), ArrayLayout::packed()).value());
      ASSERT_TRUE(b->put_timestamps(ha, std::vector<Instant>{}).value());
    }
    edit(c.damage);
    const auto before = file_bytes(path());
    // Both modes must refuse alike. The snapshot is compared after the two of them, so a
    // read-write open that is refused must not change the file either.
    for (bool read_only : {true, false}) {
      auto b = Hdf5Backend::open(path(), read_only);
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().kind(), c.kind);
      // A version mismatch carries the found and the expected version as separate fields, so it is
      // checked by those instead of its text.
      if (c.kind == Kind::IncompatibleFormat) {
        EXPECT_EQ(b.error().found_text(), c.message);
        EXPECT_EQ(b.error().expected_text(), "0.19.0");
      } else {
        EXPECT_EQ(b.error().text(), c.message);
      }
    }
    EXPECT_EQ(file_bytes(path()), before);
  }
}

TEST_F(Lifecycle, ToleratedOddities) {
  const TypedArray a = counting(4, 1);
  const ContentHash ha = hash::array_hash(a);
  {
    // Created without compression, so the deflate policy seen after the reopen can only come from
    // the default.
    auto b = create(CompressionPolicy::none());
    ASSERT_TRUE(b->put_array(ha, a, hourly(), ArrayLayout::packed()).value());
  }
  edit([](hid_t file, hid_t single, hid_t) {
    hdf5::Guard g;
    // No compression attribute: the default policy.
    ASSERT_GE(H5Adelete(file, "compression"), 0);
    // A hash-row dataset without its packed dataset is ignored.
    const uint64_t rows[] = {2, 64};
    // No sts_f64_s_9_PT1H dataset exists, which leaves these rows without an owner.
    ASSERT_TRUE(hdf5::create_ds(single, "sts_f64_s_9_PT1H_h", Dtype::U8, rows, std::nullopt,
                                CompressionPolicy::none()));
    // A row whose first byte is zero is free, whatever follows it.
    auto ds = hdf5::open_dataset(single, "sts_f64_s_4_PT1H_h").value();
    std::vector<uint8_t> row(64, 'f');
    // Only the first byte is zero; the other 63 would make the row look used if they were
    // consulted.
    row[0] = 0;
    const uint64_t mem[] = {1, 64};
    const hdf5::Range ranges[] = {{5, 6}, {0, 64}};
    ASSERT_TRUE(hdf5::write_sel(ds, Dtype::U8, row, mem, ranges));
  });
  auto b = open();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->compression(), CompressionPolicy::deflate(3, true));
  // Of 1000 columns only column 0 is taken, which leaves 999. Row 5 counts as free, and the rows
  // without an owner add no dataset.
  EXPECT_EQ(b->stats(), (StorageStats{999, 1}));
  EXPECT_EQ(b->locate(ha).value(), ArrayLocation::packed("/time_series/single/sts_f64_s_4_PT1H", 0));
}

TEST_F(Lifecycle, ReopenRebuildsTheIndexPolicyAndAttributes) {
  // The three have equal length and different values, so they share one packed dataset and fill
  // columns 0, 1 and 2 in order.
  const TypedArray p1 = counting(8760, 0), p2 = counting(8760, 1), p3 = counting(8760, 2);
  const TypedArray solo = counting(10, 5);
  const ContentHash axis = hash::array_hash(counting(3, 9));
  {
    auto b = create(CompressionPolicy::deflate(4, false));
    for (const auto* a : {&p1, &p2, &p3})
      ASSERT_TRUE(b->put_array(hash::array_hash(*a), *a, hourly(), ArrayLayout::packed()).value());
    // 1000 columns less the three arrays.
    EXPECT_EQ(b->stats(), (StorageStats{997, 1}));
    ASSERT_TRUE(b->put_array(hash::array_hash(solo), solo, hourly(), ArrayLayout::standalone()).value());
    // A standalone array adds a dataset but uses no column, so the free count stays at 997.
    EXPECT_EQ(b->stats(), (StorageStats{997, 2}));
    ASSERT_TRUE(b->put_timestamps(axis, std::vector<Instant>{}).value());
    // Nothing flushes explicitly here, so the stamp and the arrays reach the file through the
    // backend's destructor.
    ASSERT_TRUE(b->set_generation("0123456789abcdef0123456789abcdef"));
  }
  auto b = open(true);
  EXPECT_EQ(b->compression(), CompressionPolicy::deflate(4, false));
  EXPECT_EQ(b->generation(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(b->stats(), (StorageStats{997, 2}));
  EXPECT_EQ(b->locate(hash::array_hash(p3)).value(),
            ArrayLocation::packed("/time_series/single/sts_f64_s_8760_PT1H", 2));
  const std::string solo_name = "arr_" + hash::hash_hex(hash::array_hash(solo));
  EXPECT_EQ(b->locate(hash::array_hash(solo)).value(),
            ArrayLocation::standalone("/time_series/single/" + solo_name));
  auto missing = b->locate(axis);  // a time axis is not an array
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::NotFound);
  EXPECT_TRUE(b->has_pack_group(PackKey{Dtype::F64, {}, 8760, hourly()}));
  // The same length and period with another element type is a different pack group.
  EXPECT_FALSE(b->has_pack_group(PackKey{Dtype::F32, {}, 8760, hourly()}));
  // Held to the end of the test, so calls that lock for themselves, such as locate(), come before
  // it. Being declared after `b`, it is also released before the backend is destroyed.
  auto inner = b->lock();
  EXPECT_THAT(inner->time_axes, UnorderedElementsAre(axis));
  EXPECT_THAT(inner->standalone, ElementsAre(solo_name));
  const auto& state = inner->datasets.at("sts_f64_s_8760_PT1H");
  EXPECT_EQ(state.hash_dataset, "sts_f64_s_8760_PT1H_h");
  EXPECT_EQ(state.length, 8760u);
  EXPECT_EQ(state.columns.size(), 1000u);
  // Column 1 holds the hash of the second array as hex text, as read back from its hash row.
  EXPECT_EQ(state.columns[1], hash::hash_hex(hash::array_hash(p2)));
}

TEST_F(Lifecycle, ReadOnlyOpenRefusesEveryMutatorAndChangesNothing) {
  const TypedArray a = counting(4, 1), b2 = counting(4, 2);
  const ContentHash ha = hash::array_hash(a), hb = hash::array_hash(b2);
  {
    auto b = create();
    ASSERT_TRUE(b->put_array(ha, a, hourly(), ArrayLayout::packed()).value());
    ASSERT_TRUE(b->put_timestamps(ha, std::vector<Instant>{}).value());
  }
  const auto before = file_bytes(path());
  auto b = open(true);
  const TypedArray* both[] = {&a, &b2};
  const ContentHash hashes[] = {ha, hb};
  // Stored and absent hashes are both tried, because a mutator could otherwise answer early, for
  // instance with success for an array it already holds, and hide a missing check.
  std::vector<std::pair<const char*, std::function<Status()>>> mutators = {
      {"put_array", [&] { return status_of(b->put_array(hb, b2, hourly(), ArrayLayout::packed())); }},
      {"put_array stored", [&] { return status_of(b->put_array(ha, a, hourly(), ArrayLayout::packed())); }},
      {"put_packed_block", [&] { return status_of(b->put_packed_block(hashes, both, hourly())); }},
      {"remove_array", [&] { return b->remove_array(ha); }},
      {"remove_array absent", [&] { return b->remove_array(hb); }},
      {"put_timestamps", [&] { return status_of(b->put_timestamps(hb, std::vector<Instant>{})); }},
      {"remove_timestamps", [&] { return b->remove_timestamps(ha); }},
      {"remove_timestamps absent", [&] { return b->remove_timestamps(hb); }},
      {"set_generation", [&] { return b->set_generation("0123456789abcdef0123456789abcdef"); }},
  };
  for (auto& [name, call] : mutators) {
    auto got = call();
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().kind(), Kind::ReadOnlyStore) << name;
  }
  // A flush has nothing to write on a read-only store and succeeds, unlike the mutators.
  EXPECT_TRUE(b->flush());
  EXPECT_TRUE(b->has_pack_group(PackKey{Dtype::F64, {}, 4, hourly()}));
  EXPECT_EQ(b->stats(), (StorageStats{999, 1}));
  auto compact = b->compact();
  ASSERT_FALSE(compact);
  // compact() fails the same way in either mode, so the kind is not ReadOnlyStore.
  EXPECT_EQ(compact.error().kind(), Kind::InvalidParameter);
  EXPECT_EQ(compact.error().text(),
            "this backend cannot compact in place; compact through Store::compact");
  // Closing comes first, so that anything written on the way out would show in the comparison.
  b.reset();
  EXPECT_EQ(file_bytes(path()), before);
}

// Fails every write, sync and truncation of the array file and its journal
// with EIO while installed, as a failing disk would.
class FailingDisk : public hdf5::journal::IoHook {
 public:
  // The hook is set for the journal as a whole, so it stays in force until the destructor clears
  // it. Let only one of these exist at a time.
  FailingDisk() { hdf5::journal::set_io_hook(this); }
  ~FailingDisk() override { hdf5::journal::set_io_hook(nullptr); }
  size_t before(hdf5::journal::IoOp, size_t len) override { return len; }
  void after(hdf5::journal::IoOp, std::string_view) override {}
  [[noreturn]] void stop() override { std::abort(); }
  int fail(hdf5::journal::IoOp) override { return EIO; }
};

TEST_F(Lifecycle, AFileThatFailedOverRefusesWritesReadsItsLastFlushAndTellsItsClose) {
  const TypedArray a = counting(4, 1), lost = counting(4, 2);
  const ContentHash ha = hash::array_hash(a), hl = hash::array_hash(lost);
  auto b = create();
  ASSERT_TRUE(b->put_array(ha, a, hourly(), ArrayLayout::packed()).value());
  // Makes the first array part of the last flush, the state that the store must fall back to.
  ASSERT_TRUE(b->flush());
  ASSERT_TRUE(b->refuse_if_failed());
  std::optional<TimeSeriesError> failure;
  {
    // The disk works again once this block ends. The refusals further down therefore come from the
    // failure the backend remembers, not from new errors.
    FailingDisk disk;
    // The library may hold the write until the flush: one of the two meets it.
    Status met = status_of(b->put_array(hl, lost, hourly(), ArrayLayout::packed()));
    // The flush is tried only if the put succeeded, so `met` holds the first error either way.
    if (met) met = b->flush();
    ASSERT_FALSE(met);
    failure = met.error();
  }
  ASSERT_TRUE(failure->is(Kind::Io));
  ASSERT_EQ(failure->code(), EIO);

  // The later refusals quote the first failure and add to it, so the expected text is built from
  // the one just caught.
  const std::string refused =
      failure->text() +
      "; since then the store reads the array file as it stood at its last flush and writes "
      "nothing: close the store and open it again to write";
  const std::vector<std::pair<const char*, std::function<Status()>>> asked = {
      {"refuse_if_failed", [&] { return b->refuse_if_failed(); }},
      {"put_array", [&] { return status_of(b->put_array(hl, lost, hourly(), ArrayLayout::packed())); }},
      {"remove_array", [&] { return b->remove_array(ha); }},
      {"put_timestamps", [&] { return status_of(b->put_timestamps(hl, std::vector<Instant>{})); }},
      {"set_generation", [&] { return b->set_generation("0123456789abcdef0123456789abcdef"); }},
      {"flush", [&] { return b->flush(); }},
  };
  for (const auto& [name, call] : asked) {
    const Status got = call();
    ASSERT_FALSE(got) << name;
    // The whole error is compared, so the code must still be EIO and not only the text alike.
    EXPECT_EQ(got.error(), TimeSeriesError::io(refused, EIO)) << name;
  }
  // Reads go on from the reopened file: the flushed array is there and the one that met the
  // failure is not.
  EXPECT_EQ(b->get_array(ha, Dtype::F64).value(), a);
  EXPECT_FALSE(b->contains(hl).value());

  // The close answers the failure once, and the file is closed after it.
  const Status closed = b->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(),
            TimeSeriesError::io(failure->text() +
                                    "; the array file was not closed cleanly, and the next open "
                                    "rolls it back to its last flush",
                                EIO));
  // The first close used up the failure, so a second one has nothing to report.
  EXPECT_TRUE(b->close());
  // With the failure told, what remains is a closed file, and the message changes to say so.
  const Status after = b->refuse_if_failed();
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().text(), StartsWith("the array file "));
  b.reset();

  // A new backend starts without the failure and opens the same file for writing.
  b = open();
  EXPECT_EQ(b->get_array(ha, Dtype::F64).value(), a);
  EXPECT_FALSE(b->contains(hl).value());
  ASSERT_TRUE(b->close());
  // A clean close leaves no journal beside the file.
  EXPECT_FALSE(std::filesystem::exists(path() + "-journal"));
}

TEST_F(Lifecycle, APoisonedMutexStopsEveryOperation) {
  auto b = create();
  const TypedArray a = counting(4, 1);
  const ContentHash ha = hash::array_hash(a);
  // fatal() throws while `inner` is alive, so its destructor runs during the unwinding and marks
  // the backend poisoned.
  EXPECT_THROW(
      {
        auto inner = b->lock();
        fatal("broken invariant");
      },
      FatalError);
  // The results are dropped, because each call has to throw before it has one to return. Reads are
  // listed with writes, since a half-changed state can mislead both.
  std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"put_array", [&] { (void)b->put_array(ha, a, hourly(), ArrayLayout::packed()); }},
      {"has_pack_group", [&] { (void)b->has_pack_group(PackKey::of(a, hourly())); }},
      {"remove_array", [&] { (void)b->remove_array(ha); }},
      {"put_timestamps", [&] { (void)b->put_timestamps(ha, std::vector<Instant>{}); }},
      {"remove_timestamps", [&] { (void)b->remove_timestamps(ha); }},
      {"stats", [&] { (void)b->stats(); }},
      {"locate", [&] { (void)b->locate(ha); }},
      {"flush", [&] { (void)b->flush(); }},
      {"generation", [&] { (void)b->generation(); }},
      {"compression", [&] { (void)b->compression(); }},
  };
  for (auto& [name, op] : ops) {
    try {
      op();
      // Records the failure without ending the test, so one run names every operation that got
      // through.
      ADD_FAILURE() << name << " ran on a poisoned backend";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "mutex poisoned") << name;
    }
  }
}

}  // namespace
}  // namespace kestrava
