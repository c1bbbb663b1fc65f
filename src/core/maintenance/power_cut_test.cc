// A store through a power cut at every operation: the calls below are run
// over a store once while every write, cut, sync, creation and removal of
// its files is recorded; then, at every point of the record, the files a
// lost cache could leave (testing/power_cut.h: each file's unsynced writes
// all dropped, all kept, each alone dropped, random subsets, one file's
// kept with another's lost, writes torn at a sector) are opened for writing
// in a process of their own. Each must open, list and read every series
// exactly, pass verify_integrity, and hold the rows after some prefix of
// the calls that includes every call before the last flush() or close that
// returned; the image with every write kept (what a kill leaves) holds every
// call that returned.
// A create is cut at every operation too: what is left opens as the new
// store, or is leftovers the next create replaces.
// KESTRAVA_STOP_POINT_STRIDE=k takes every k-th point of the record only
// (sanitizer runs).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "maintenance/maintenance.h"
#include "store/store.h"
#include "testing/disk_store.h"
#include "testing/outcome.h"
#include "testing/power_cut.h"
#include "testing/store_workload.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
namespace pc = testing::power_cut;
using testing::ok;
using testing::workload::each_point;
using testing::workload::id_of;
using testing::workload::mixed_request;

const std::string kArrayFile = "store.h5";
const std::string kCatalog = "store.h5.sqlite";
const std::vector<std::string> kFiles = {kArrayFile, kArrayFile + "-journal", kCatalog,
                                         kCatalog + "-wal", kCatalog + "-journal"};

// One call of the workload: what it adds and removes, and whether the store
// is on the disk once it returned (flush() and close()).
struct Call {
  std::string name;
  std::vector<std::pair<std::string, size_t>> adds;  // name, kind of mixed_request
  std::vector<std::string> removes;
  enum class Kind { Add, Transaction, Bulk, Flush, Remove, Close } kind;
};

const std::vector<Call>& the_calls() {
  static const std::vector<Call> calls = {
      {"add a1", {{"a1", 0}}, {}, Call::Kind::Add},
      {"add a2", {{"a2", 0}}, {}, Call::Kind::Add},
      {"a transaction: a forecast and a series on instants of its own",
       {{"f1", 1}, {"n1", 2}}, {}, Call::Kind::Transaction},
      {"bulk add", {{"b0", 0}, {"b1", 1}, {"b2", 2}, {"b3", 0}}, {}, Call::Kind::Bulk},
      {"flush", {}, {}, Call::Kind::Flush},
      {"removal", {}, {"f1", "n1"}, Call::Kind::Remove},
      {"add a3", {{"a3", 0}}, {}, Call::Kind::Add},
      {"close", {}, {}, Call::Kind::Close},
  };
  return calls;
}

std::vector<std::string> base_names() { return {"base0", "base1", "base2", "base3", "base4"}; }

std::set<std::string> names_after(size_t done) {
  const std::vector<std::string> base = base_names();
  std::set<std::string> names(base.begin(), base.end());
  for (size_t k = 0; k < done; ++k) {
    for (const auto& [name, kind] : the_calls()[k].adds) names.insert(name);
    for (const std::string& name : the_calls()[k].removes) names.erase(name);
  }
  return names;
}

const std::map<std::string, TypedArray>& values() {
  static const std::map<std::string, TypedArray> v = [] {
    std::map<std::string, TypedArray> out;
    const std::vector<std::string> base = base_names();
    for (size_t i = 0; i < base.size(); ++i)
      out.emplace(base[i], mixed_request(base[i], i).time_series.data());
    for (const Call& c : the_calls())
      for (const auto& [name, kind] : c.adds)
        out.emplace(name, mixed_request(name, kind).time_series.data());
    return out;
  }();
  return v;
}

std::vector<AddRequest> requests(const Call& c) {
  std::vector<AddRequest> out;
  for (const auto& [name, kind] : c.adds) out.push_back(mixed_request(name, kind));
  return out;
}

void run_call(std::optional<Store>& s, const Call& c) {
  switch (c.kind) {
    case Call::Kind::Add:
      ok(s->add(requests(c).front()));
      return;
    case Call::Kind::Transaction:
      ok(s->begin_transaction());
      for (const AddRequest& r : requests(c)) ok(s->add(r));
      ok(s->commit_transaction());
      return;
    case Call::Kind::Bulk:
      ok(s->add_time_series_bulk(requests(c)));
      return;
    case Call::Kind::Flush:
      ok(s->flush());
      return;
    case Call::Kind::Remove: {
      std::vector<TimeSeriesId> ids;
      for (const std::string& name : c.removes) ids.push_back(id_of(*s, name));
      ok(s->remove_by_ids(ids));
      return;
    }
    case Call::Kind::Close:
      ok(s->close());
      s.reset();
      return;
  }
}

// What the record says of the calls up to a point in it.
struct Progress {
  size_t started = 0;
  size_t returned = 0;
  size_t durable = 0;  // the calls that returned before the last flush() or close that returned
};

std::vector<Progress> progress_of(const std::vector<pc::Op>& ops) {
  std::vector<Progress> at(ops.size() + 1);
  Progress now;
  for (size_t i = 0; i < ops.size(); ++i) {
    at[i] = now;
    if (ops[i].kind != pc::Op::Kind::Mark) continue;
    if (ops[i].bytes == "start") ++now.started;
    if (ops[i].bytes == "end") ++now.returned;
    if (ops[i].bytes == "durable") now.durable = now.returned;
  }
  at[ops.size()] = now;
  return at;
}

// Everything wrong with the store whose files lie in `dir`, opened for
// writing, against the calls [lo, hi] it may hold.
std::vector<std::string> check_store(const fs::path& dir, size_t lo, size_t hi) {
  std::vector<std::string> wrong;
  auto opened = Store::open_with_catalog(dir / kArrayFile, false, CatalogMode::Attached);
  if (!opened) return {"open: " + opened.error().to_string()};
  Store& s = *opened;
  auto rows = s.list_metadata(ListFilter{});
  if (!rows) return {"list: " + rows.error().to_string()};
  std::set<std::string> names;
  std::vector<TimeSeriesId> ids;
  for (const TimeSeriesMetadata& row : *rows) {
    names.insert(row.name);
    ids.push_back(*row.id);
  }
  auto read = s.read_by_ids(ids, ReadWindow{});
  if (!read) {
    wrong.push_back("read: " + read.error().to_string());
  } else {
    for (size_t i = 0; i < rows->size(); ++i)
      if ((*read)[i].data() != values().at((*rows)[i].name))
        wrong.push_back((*rows)[i].name + ": values differ");
  }
  bool matched = false;
  for (size_t j = lo; j <= hi && !matched; ++j) matched = names == names_after(j);
  if (!matched) {
    std::string listed;
    for (const std::string& n : names) listed += n + " ";
    wrong.push_back("the rows (" + listed + ") are not those of " + std::to_string(lo) + " to " +
                    std::to_string(hi) + " calls");
  }
  auto problems = Maintenance(s).verify_integrity();
  if (!problems) {
    wrong.push_back("verify_integrity: " + problems.error().to_string());
  } else {
    for (const std::string& p : *problems) wrong.push_back("verify_integrity: " + p);
  }
  if (Status closed = s.close(); !closed) wrong.push_back("close: " + closed.error().to_string());
  return wrong;
}

// A store of the base series, made and closed in `dir`.
void make_base(const fs::path& dir, CompressionPolicy policy) {
  Store s = ok(Store::create_with_catalog(dir / kArrayFile, false, policy, CatalogMode::Attached));
  const std::vector<std::string> base = base_names();
  std::vector<AddRequest> adds;
  for (size_t i = 0; i < base.size(); ++i) adds.push_back(mixed_request(base[i], i));
  ok(s.add_time_series_bulk(std::span(adds).first(2)));
  ok(s.add_time_series_bulk(std::span(adds).subspan(2)));
  ok(s.close());
}

struct Tally {
  size_t points = 0;
  size_t images = 0;
  std::vector<std::string> failures;
};

// Checks every image of every point of `ops` over `base` (every stride()-th
// point), a
// point's images one after the other in a process of its own, the points
// side by side; `check(point, image, dir)` says what is wrong with the
// image written into `dir`.
template <class Check>
Tally check_images(const pc::Files& base, const std::vector<pc::Op>& ops, const fs::path& scratch,
                   Check check, bool honor_syncs = true, size_t every = 1) {
  const fs::path counts = scratch / "images";
  fs::create_directories(scratch);
  Tally tally;
  const testing::workload::PointRun run =
      each_point(ops.size() + 1, scratch, [&](uint64_t point, const fs::path& dir) {
        if (point % every != 0) return std::vector<std::string>{};
        std::mt19937_64 rng(point);
        const std::vector<pc::Image> images =
            pc::images_at(base, ops, point, rng, honor_syncs);
        std::vector<std::string> wrong;
        for (size_t i = 0; i < images.size(); ++i) {
          const fs::path at = dir / std::to_string(i);
          pc::write_files(images[i].files, at);
          for (std::string& w : check(point, images[i], at))
            wrong.push_back("op " + std::to_string(point) + ", " + images[i].how + ": " + w);
          if (wrong.empty()) fs::remove_all(at);
        }
        testing::workload::append_line(counts, std::to_string(images.size()));
        return wrong;
      });
  std::istringstream lines(testing::workload::read_bytes(counts));
  for (size_t n; lines >> n;) tally.images += n;
  tally.points = (run.covered + every - 1) / every;
  tally.failures = run.failures;
  return tally;
}

class PowerCut : public ::testing::TestWithParam<CompressionPolicy> {};

// The base store in `dir` and the record of the calls run over it.
struct Recorded {
  pc::Files base;
  std::vector<pc::Op> ops;
  std::map<pc::Op::Kind, size_t> kinds;
};

Recorded record_the_calls(const fs::path& dir, CompressionPolicy policy) {
  make_base(dir, policy);
  Recorded r;
  r.base = pc::snapshot(dir, kFiles);
  {
    pc::Recorder recorder(dir);
    std::optional<Store> s =
        ok(Store::open_with_catalog(dir / kArrayFile, false, CatalogMode::Attached));
    for (const Call& c : the_calls()) {
      recorder.mark("start");
      run_call(s, c);
      recorder.mark("end");
      if (c.kind == Call::Kind::Flush || c.kind == Call::Kind::Close) recorder.mark("durable");
    }
    r.ops = recorder.ops();
  }
  for (const pc::Op& op : r.ops) ++r.kinds[op.kind];
  return r;
}

TEST_P(PowerCut, EveryImageALostCacheLeavesOpensWithTheCallsOfSomePrefix) {
  testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path()) / "store";
  fs::create_directories(dir);
  const Recorded r = record_the_calls(dir, GetParam());
  ASSERT_GT(r.kinds.at(pc::Op::Kind::Write), 50u);
  const std::vector<Progress> progress = progress_of(r.ops);
  const Tally tally = check_images(
      r.base, r.ops, tmp.file("images"),
      [&](size_t point, const pc::Image& image, const fs::path& at) {
        const Progress& p = progress[point];
        return check_store(at, image.kill ? p.returned : p.durable, p.started);
      });
  auto count = [&](pc::Op::Kind k) { return r.kinds.contains(k) ? r.kinds.at(k) : size_t{0}; };
  std::printf("power cut: %zu ops (%zu writes, %zu syncs, %zu folder syncs), %zu points, %zu "
              "images, %zu failures\n",
              r.ops.size(), count(pc::Op::Kind::Write), count(pc::Op::Kind::Sync),
              count(pc::Op::Kind::FolderSync), tally.points, tally.images, tally.failures.size());
  EXPECT_EQ(tally.failures, std::vector<std::string>{});
}

// The simulation can tell: the same calls, their images built as if none of
// the syncs had happened (at every third point), lose rows and arrays, while
// every image with all writes kept (a kill) still holds.
TEST(PowerCut, WithoutItsSyncsTheSameStoreWouldNotSurviveButAKillWould) {
  testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path()) / "store";
  fs::create_directories(dir);
  const Recorded r = record_the_calls(dir, CompressionPolicy::none());
  const std::vector<Progress> progress = progress_of(r.ops);
  const fs::path lost_log = tmp.file("lost");
  const Tally tally = check_images(
      r.base, r.ops, tmp.file("images"),
      [&](size_t point, const pc::Image& image, const fs::path& at) {
        const Progress& p = progress[point];
        std::vector<std::string> wrong =
            check_store(at, image.kill ? p.returned : p.durable, p.started);
        // Only a kill's image must hold here; a lost one is counted.
        if (!image.kill && !wrong.empty()) {
          testing::workload::append_line(lost_log, "op " + std::to_string(point));
          return std::vector<std::string>{};
        }
        return wrong;
      },
      false, 3);
  size_t lost = 0;
  std::istringstream lines(testing::workload::read_bytes(lost_log));
  for (std::string word, point; lines >> word >> point;) ++lost;
  std::printf("power cut without syncs: %zu points, %zu images, %zu lost the store or a call "
              "before the last flush\n",
              tally.points, tally.images, lost);
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(tally.failures, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Compression, PowerCut,
                         ::testing::Values(CompressionPolicy::deflate(3, true), CompressionPolicy::none()),
                         [](const ::testing::TestParamInfo<CompressionPolicy>& info) {
                           return info.param.is_none() ? std::string("None")
                                                       : std::string("Deflate");
                         });

// A create cut at every operation: what is left opens as the new store and
// takes an add, or is leftovers that a create at the same path replaces.
TEST(PowerCut, ACreateCutAnywhereLeavesTheStoreOrLeftoversACreateReplaces) {
  testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path()) / "store";
  fs::create_directories(dir);
  std::vector<pc::Op> ops;
  {
    pc::Recorder recorder(dir);
    std::optional<Store> s = ok(Store::create_with_catalog(
        dir / kArrayFile, false, CompressionPolicy::none(), CatalogMode::Attached));
    recorder.mark("end");
    run_call(s, the_calls().back());
    recorder.mark("durable");
    ops = recorder.ops();
  }
  pc::Files none;
  for (const std::string& f : kFiles) none[f] = std::nullopt;
  const std::vector<Progress> progress = progress_of(ops);
  const Tally tally = check_images(
      none, ops, tmp.file("images"), [&](size_t point, const pc::Image&, const fs::path& at) {
        std::vector<std::string> wrong;
        if (auto opened = Store::open_with_catalog(at / kArrayFile, false, CatalogMode::Attached)) {
          if (auto added = opened->add(mixed_request("x", 0)); !added)
            wrong.push_back("add: " + added.error().to_string());
          return wrong;
        }
        // Once the store was closed, it is on the disk.
        if (progress[point].durable > 0) wrong.push_back("the closed store does not open");
        auto created = Store::create_with_catalog(at / kArrayFile, false,
                                                  CompressionPolicy::none(), CatalogMode::Attached);
        if (!created) wrong.push_back("neither a store nor leftovers: " + created.error().to_string());
        return wrong;
      });
  std::printf("power cut in a create: %zu ops, %zu images, %zu failures\n", ops.size(),
              tally.images, tally.failures.size());
  EXPECT_EQ(tally.failures, std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrava
