// Stores through a power cut at every operation: each workload below is run
// once while every write, cut, sync, creation, rename and removal of the
// files in its folder is recorded; then, at every point of the record, the
// files a lost cache could leave (testing/power_cut.h: each file's unsynced
// writes and the folder's unsynced name changes all dropped, all kept, each
// alone dropped, random subsets, one file's kept with another's lost, writes
// torn at a sector) are opened for writing in a process of their own. Each
// must open, list and read every series exactly, pass verify_integrity, and
// hold the rows of some prefix of the calls that includes every call before
// the last call that put the store on the disk (a flush() or close with the
// catalog attached, a compaction or a save with it in memory); the image
// with every write kept (what a kill leaves) holds every call that returned
// where the catalog is attached. A store that the workload makes (a create,
// a copy, a rebuilt catalog) may instead be leftovers that the next create
// or copy replaces (or an array file whose catalog the rebuild takes again),
// until the call that makes it returned.
// The same workloads are also killed for real after each operation, and the
// rig's images of a few small records are checked against what a disk can
// leave.
// KESTRAVA_STOP_POINT_STRIDE=k takes every k-th point of the record only
// (sanitizer runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "metadata/metadata_store.h"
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
const std::string kCopy = "copy.h5";
constexpr int kKilled = 77;

// One call of a workload: what it adds and removes.
struct Call {
  enum class Kind {
    Create,          // a new store at kArrayFile, its catalog attached
    OpenCopy,        // a copy of kArrayFile's store at kCopy, opened
    Rebuild,         // a new catalog for kArrayFile (open_without_catalog)
    Add,
    Transaction,
    Bulk,
    Flush,
    Remove,
    Compact,
    PersistCatalog,
    Close,
  } kind;
  std::vector<std::pair<std::string, size_t>> adds;  // name, kind of mixed_request
  std::vector<std::string> removes;
};

// The calls run over one store, and the series it held before them.
struct Workload {
  std::string name;
  std::vector<std::pair<std::string, size_t>> base;  // a closed store at kArrayFile; none: no store
  CatalogMode mode = CatalogMode::Attached;           // how the calls open the base
  std::vector<Call> calls;
  // Who left the base: a writer that closed it, or one killed after its last
  // add, its catalog's last commits still in SQLite's log beside it - the
  // writer that made the store, whose log holds every page, or one that
  // reopened a closed store to add to it, whose log holds only the pages its
  // adds changed; or a closed store whose catalog was then lost and whose
  // rebuild was killed before it stamped the new catalog, the schema it made
  // still in the log beside it.
  enum class BaseLeft { Closed, KilledCreator, KilledAdder, RebuildKilled } base_left =
      BaseLeft::Closed;

  bool in_memory() const { return mode == CatalogMode::Memory; }
  // The store the calls work on, whose images are checked.
  std::string store() const {
    return calls.front().kind == Call::Kind::OpenCopy ? kCopy : kArrayFile;
  }
  // Whether the first call makes the store: before it returned, what is at
  // the store's path may be leftovers.
  bool makes_store() const {
    using K = Call::Kind;
    return calls.front().kind == K::Create || calls.front().kind == K::OpenCopy ||
           calls.front().kind == K::Rebuild;
  }
  // Whether the store is on the disk once `c` returned: with the catalog
  // attached a flush() or close (and the saves, which flush); with it in
  // memory only a call that saves the catalog.
  bool puts_on_disk(const Call& c) const {
    using K = Call::Kind;
    if (in_memory()) return c.kind == K::Compact || c.kind == K::PersistCatalog;
    return c.kind == K::Flush || c.kind == K::Close || c.kind == K::Compact ||
           c.kind == K::PersistCatalog || c.kind == K::Rebuild;
  }

  std::set<std::string> names_after(size_t done) const {
    std::set<std::string> names;
    for (const auto& [name, kind] : base) names.insert(name);
    for (size_t k = 0; k < done; ++k) {
      // A rebuilt catalog starts without rows.
      if (calls[k].kind == Call::Kind::Rebuild) names.clear();
      for (const auto& [name, kind] : calls[k].adds) names.insert(name);
      for (const std::string& name : calls[k].removes) names.erase(name);
    }
    return names;
  }
  std::map<std::string, TypedArray> values() const {
    std::map<std::string, TypedArray> out;
    for (const auto& [name, kind] : base)
      out.emplace(name, mixed_request(name, kind).time_series.data());
    for (const Call& c : calls)
      for (const auto& [name, kind] : c.adds)
        out.emplace(name, mixed_request(name, kind).time_series.data());
    return out;
  }
};

std::vector<std::pair<std::string, size_t>> five_base_series() {
  std::vector<std::pair<std::string, size_t>> base;
  for (size_t i = 0; i < 5; ++i) base.emplace_back("base" + std::to_string(i), i);
  return base;
}

// Adds, a transaction, a bulk add, flush, a removal, an add and close over
// an existing store.
Workload calls_over_a_store() {
  using K = Call::Kind;
  return {"a store's calls",
          five_base_series(),
          CatalogMode::Attached,
          {{K::Add, {{"a1", 0}}, {}},
           {K::Add, {{"a2", 0}}, {}},
           // a forecast and a series on instants of its own
           {K::Transaction, {{"f1", 1}, {"n1", 2}}, {}},
           {K::Bulk, {{"b0", 0}, {"b1", 1}, {"b2", 2}, {"b3", 0}}, {}},
           {K::Flush, {}, {}},
           {K::Remove, {}, {"f1", "n1"}},
           {K::Add, {{"a3", 0}}, {}},
           {K::Close, {}, {}}}};
}

// A new store: created, two adds that no flush follows, closed.
Workload a_new_store() {
  using K = Call::Kind;
  return {"a new store",
          {},
          CatalogMode::Attached,
          {{K::Create, {}, {}},
           {K::Add, {{"a1", 0}}, {}},
           {K::Add, {{"f1", 1}}, {}},
           {K::Close, {}, {}}}};
}

// A copy of a closed store, an add to the copy, closed.
Workload a_copy() {
  using K = Call::Kind;
  return {"a copy",
          five_base_series(),
          CatalogMode::Attached,
          {{K::OpenCopy, {}, {}}, {K::Add, {{"c1", 2}}, {}}, {K::Close, {}, {}}}};
}

// A store whose catalog is held in memory: adds and a removal (of a base
// series the catalog file still lists, and of a new one), compacted, an add,
// the catalog saved, closed.
Workload a_catalog_in_memory() {
  using K = Call::Kind;
  return {"a catalog in memory",
          five_base_series(),
          CatalogMode::Memory,
          {{K::Add, {{"m1", 0}}, {}},
           {K::Bulk, {{"m2", 1}, {"m3", 2}}, {}},
           {K::Remove, {}, {"base1", "m1"}},
           {K::Compact, {}, {}},
           {K::Add, {{"m4", 0}}, {}},
           {K::PersistCatalog, {}, {}},
           {K::Close, {}, {}}}};
}

// The same over the store of a writer killed after its adds: the catalog
// file the calls save over holds the base only with its log.
Workload a_catalog_in_memory_over_a_killed_writer() {
  Workload w = a_catalog_in_memory();
  w.name = "a catalog in memory, a killed writer's store";
  w.base_left = Workload::BaseLeft::KilledCreator;
  return w;
}

// The same over a store that a writer reopened and added to before it was
// killed: the log beside the catalog file the calls save over holds some of
// its pages, not all, so read over any other catalog it makes one that is
// neither.
Workload a_catalog_in_memory_over_a_killed_adders_store() {
  Workload w = a_catalog_in_memory();
  w.name = "a catalog in memory, a store a killed writer added to";
  w.base_left = Workload::BaseLeft::KilledAdder;
  return w;
}

// A catalog rebuilt over the base's array file, once a first rebuild was
// killed before it stamped its catalog; an add; closed. The rebuild replaces
// that catalog, its log included.
Workload a_rebuilt_catalog() {
  using K = Call::Kind;
  return {"a rebuilt catalog",
          five_base_series(),
          CatalogMode::Attached,
          {{K::Rebuild, {}, {}}, {K::Add, {{"r1", 0}}, {}}, {K::Close, {}, {}}},
          Workload::BaseLeft::RebuildKilled};
}

std::vector<AddRequest> requests(const Call& c) {
  std::vector<AddRequest> out;
  for (const auto& [name, kind] : c.adds) out.push_back(mixed_request(name, kind));
  return out;
}

void run_call(std::optional<Store>& s, const Call& c, const fs::path& dir,
              const CompressionPolicy& policy) {
  switch (c.kind) {
    case Call::Kind::Create:
      s = ok(Store::create_with_catalog(dir / kArrayFile, false, policy, CatalogMode::Attached));
      return;
    case Call::Kind::OpenCopy:
      s = ok(Store::open_copy(dir / kArrayFile, dir / kCopy, CatalogMode::Attached));
      return;
    case Call::Kind::Rebuild:
      s = ok(Store::open_without_catalog(dir / kArrayFile, CatalogMode::Attached));
      return;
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
    case Call::Kind::Compact:
      ok(Maintenance(*s).compact());
      return;
    case Call::Kind::PersistCatalog:
      ok(Maintenance(*s).persist_catalog());
      return;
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
  // The calls that had returned when the last call that put the store on
  // the disk returned.
  size_t durable = 0;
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
  // The points before, between and after a run of marks see the same files:
  // each sees what the whole run says (a call that made its last write has
  // as good as returned).
  for (size_t i = ops.size(); i-- > 0;)
    if (ops[i].kind == pc::Op::Kind::Mark) at[i] = at[i + 1];
  return at;
}

// The numbers of calls whose rows an image at `p` may hold. With the
// catalog attached: every prefix from the durable calls (the returned ones
// when every write was kept) up to the one under way. With it in memory, the
// catalog file changes only when it is saved: the rows of the last save that
// returned, or of the save under way.
std::set<size_t> allowed_prefixes(const Workload& w, const Progress& p, bool kill) {
  std::set<size_t> out;
  if (w.in_memory()) {
    out.insert(p.durable);
    if (p.started > p.returned && w.puts_on_disk(w.calls[p.returned])) out.insert(p.started);
    return out;
  }
  for (size_t j = kill ? p.returned : p.durable; j <= p.started; ++j) out.insert(j);
  return out;
}

// Everything wrong with the store `s` against the prefixes of `w`'s calls
// it may hold; closes it.
std::vector<std::string> rows_wrong(Store& s, const Workload& w, const std::set<size_t>& prefixes) {
  std::vector<std::set<std::string>> allowed;
  std::string calls;
  for (size_t j : prefixes) {
    allowed.push_back(w.names_after(j));
    calls += " " + std::to_string(j);
  }
  std::vector<std::string> wrong = testing::workload::rows_wrong(s, w.values(), allowed);
  if (!wrong.empty()) wrong.push_back("(the rows of" + calls + " calls allowed)");
  if (Status closed = s.close(); !closed) wrong.push_back("close: " + closed.error().to_string());
  return wrong;
}

// Everything wrong with the store at `path`, opened for writing, against
// the prefixes of `w`'s calls it may hold.
std::vector<std::string> check_store(const fs::path& path, const Workload& w,
                                     const std::set<size_t>& prefixes) {
  auto opened = Store::open_with_catalog(path, false, CatalogMode::Attached);
  if (!opened) return {"open: " + opened.error().to_string()};
  return rows_wrong(*opened, w, prefixes);
}

// The pages a catalog's write-ahead log holds frames of, and how many pages
// the catalog file holds.
std::pair<std::set<uint32_t>, uint64_t> logged_pages(const fs::path& catalog) {
  const std::string log = testing::workload::read_bytes(catalog.string() + "-wal");
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(log[at + i]);
    return v;
  };
  std::set<uint32_t> pages;
  if (log.size() < 32) return {pages, 0};
  const uint32_t page_size = be32(8);
  for (size_t frame = 32; frame + 24 + page_size <= log.size(); frame += 24 + page_size)
    pages.insert(be32(frame));
  return {pages, fs::file_size(catalog) / page_size};
}

// A store of `w`'s base series in `dir`, left as `w.base_left` says.
void make_base(const fs::path& dir, const Workload& w, CompressionPolicy policy) {
  using Left = Workload::BaseLeft;
  const fs::path path = dir / kArrayFile;
  auto make = [&] {
    std::optional<Store> s =
        ok(Store::create_with_catalog(path, false, policy, CatalogMode::Attached));
    std::vector<AddRequest> adds;
    for (const auto& [name, kind] : w.base) adds.push_back(mixed_request(name, kind));
    ok(s->add_time_series_bulk(std::span(adds).first(2)));
    if (w.base_left == Left::KilledAdder) {
      ok(s->close());
      s.reset();
      s = ok(Store::open_with_catalog(path, false, CatalogMode::Attached));
    }
    ok(s->add_time_series_bulk(std::span(adds).subspan(2)));
    if (w.base_left == Left::KilledCreator || w.base_left == Left::KilledAdder) ::_exit(kKilled);
    ok(s->close());
  };
  const fs::path catalog = dir / (kArrayFile + ".sqlite");
  if (w.base_left == Left::KilledCreator || w.base_left == Left::KilledAdder) {
    ASSERT_EQ(testing::workload::in_child(make), kKilled);
    const auto [pages, in_file] = logged_pages(catalog);
    ASSERT_FALSE(pages.empty());
    // A killed adder's log holds only the pages its adds changed.
    if (w.base_left == Left::KilledAdder) {
      ASSERT_LT(pages.size(), in_file);
    }
    return;
  }
  make();
  if (w.base_left == Left::RebuildKilled) {
    fs::remove(catalog);
    ASSERT_EQ(testing::workload::in_child([&] {
                MetadataStore unstamped = ok(MetadataStore::open_path(catalog, false));
                ::_exit(kKilled);
              }),
              kKilled);
    ASSERT_FALSE(logged_pages(catalog).first.empty());
  }
}

struct Tally {
  size_t points = 0;
  size_t images = 0;
  std::vector<std::string> failures;
};

// Checks every image of every point of `ops` over `base` (every stride()-th
// point, of those `take` takes), a point's images one after the other in a
// process of its own, the points side by side; `check(point, image, dir)`
// says what is wrong with the image written into `dir`.
template <class Check>
Tally check_images(const pc::Files& base, const std::vector<pc::Op>& ops, const fs::path& scratch,
                   Check check, bool honor_syncs = true,
                   const std::function<bool(uint64_t)>& take = {}) {
  const fs::path counts = scratch / "images";
  fs::create_directories(scratch);
  Tally tally;
  const testing::workload::PointRun run =
      each_point(ops.size() + 1, scratch, [&](uint64_t point, const fs::path& dir) {
        if (take && !take(point)) return std::vector<std::string>{};
        std::mt19937_64 rng(point);
        const std::vector<pc::Image> images = pc::images_at(base, ops, point, rng, honor_syncs);
        std::vector<std::string> wrong;
        for (size_t i = 0; i < images.size(); ++i) {
          const fs::path at = dir / std::to_string(i);
          pc::write_files(images[i].files, at, images[i].links);
          for (std::string& w : check(point, images[i], at))
            wrong.push_back("op " + std::to_string(point) + ", " + images[i].how + ": " + w);
          if (wrong.empty()) fs::remove_all(at);
        }
        testing::workload::append_line(counts, std::to_string(images.size()));
        return wrong;
      });
  std::istringstream lines(testing::workload::read_bytes(counts));
  for (size_t n; lines >> n; ++tally.points) tally.images += n;
  tally.failures = run.failures;
  return tally;
}

// A workload's base in `dir` and the record of its calls.
struct Recorded {
  pc::Files base;
  std::vector<pc::Op> ops;
  std::map<pc::Op::Kind, size_t> kinds;
  size_t count(pc::Op::Kind k) const { return kinds.contains(k) ? kinds.at(k) : 0; }
};

// Runs `w`'s calls over the store in `dir` under `recorder`, marking where
// each starts and returns (and whether it put the store on the disk) in the
// record and, given `log`, in that file too, which a killed process leaves.
void run_calls(const fs::path& dir, const Workload& w, CompressionPolicy policy,
               pc::Recorder& recorder, const fs::path* log = nullptr) {
  auto mark = [&](const std::string& text) {
    recorder.mark(text);
    if (log) testing::workload::append_line(*log, text);
  };
  std::optional<Store> s;
  if (!w.makes_store()) s = ok(Store::open_with_catalog(dir / kArrayFile, false, w.mode));
  for (const Call& c : w.calls) {
    mark("start");
    run_call(s, c, dir, policy);
    mark("end");
    if (w.puts_on_disk(c)) mark("durable");
  }
}

Recorded record(const fs::path& dir, const Workload& w, CompressionPolicy policy) {
  if (!w.base.empty()) make_base(dir, w, policy);
  Recorded r;
  r.base = pc::snapshot(dir);
  {
    pc::Recorder recorder(dir);
    run_calls(dir, w, policy, recorder);
    r.ops = recorder.ops();
  }
  for (const pc::Op& op : r.ops) ++r.kinds[op.kind];
  return r;
}

// Everything wrong with what an image holds at the store's path when it did
// not open: it must be leftovers that the call making the store replaces.
std::vector<std::string> leftovers_wrong(const Workload& w, const pc::Image& image,
                                         const fs::path& at, CompressionPolicy policy) {
  std::vector<std::string> wrong;
  auto create = [&](const fs::path& dir) {
    {
      auto created =
          Store::create_with_catalog(dir / w.store(), false, policy, CatalogMode::Attached);
      if (!created)
        return wrong.push_back("a create over the leftovers: " + created.error().to_string());
    }
    if (auto reopened = Store::open_with_catalog(dir / w.store(), false, CatalogMode::Attached);
        !reopened)
      wrong.push_back("the store created over the leftovers: " + reopened.error().to_string());
  };
  if (w.calls.front().kind == Call::Kind::Create) {
    create(at);
    return wrong;
  }
  if (w.calls.front().kind == Call::Kind::Rebuild) {
    // The rebuild taken again: a catalog with no rows.
    auto rebuilt = Store::open_without_catalog(at / kArrayFile, CatalogMode::Attached);
    if (!rebuilt) return {"the rebuild again: " + rebuilt.error().to_string()};
    for (std::string& s : rows_wrong(*rebuilt, w, {1})) wrong.push_back("rebuilt again: " + s);
    return wrong;
  }
  // A copy: a new copy to the same place replaces them, and so does a create
  // (over the image as it was, written again).
  {
    auto copied = Store::open_copy(at / kArrayFile, at / kCopy, CatalogMode::Attached);
    if (!copied) {
      wrong.push_back("a copy over the leftovers: " + copied.error().to_string());
    } else {
      for (std::string& s : rows_wrong(*copied, w, {0})) wrong.push_back("the new copy: " + s);
    }
  }
  const fs::path again = at.string() + "-create";
  pc::write_files(image.files, again, image.links);
  create(again);
  if (wrong.empty()) fs::remove_all(again);
  return wrong;
}

// Everything wrong with one image of `w`'s record at `p`.
std::vector<std::string> image_wrong(const Workload& w, const Recorded& r, const Progress& p,
                                     const pc::Image& image, const fs::path& at,
                                     CompressionPolicy policy) {
  std::vector<std::string> wrong;
  if (w.store() != kArrayFile) {
    // The source of a copy is only read.
    for (const std::string& f : {kArrayFile, kArrayFile + ".sqlite"})
      if (image.files.at(f) != r.base.at(f)) wrong.push_back("the source's " + f + " changed");
    for (std::string& s : check_store(at / kArrayFile, w, {0})) wrong.push_back("the source: " + s);
  }
  auto opened = Store::open_with_catalog(at / w.store(), false, CatalogMode::Attached);
  if (opened) {
    for (std::string& s : rows_wrong(*opened, w, allowed_prefixes(w, p, image.kill)))
      wrong.push_back(std::move(s));
    return wrong;
  }
  // Once the call that makes the store returned, it is on the disk.
  if (!w.makes_store() || p.returned > 0) {
    wrong.push_back("open: " + opened.error().to_string());
    return wrong;
  }
  for (std::string& s : leftovers_wrong(w, image, at, policy))
    wrong.push_back(s + " (it did not open: " + opened.error().to_string() + ")");
  return wrong;
}

// Records `w` and checks every image of it; prints what it covered.
Tally cut_everywhere(const Workload& w, CompressionPolicy policy) {
  testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path()) / "store";
  fs::create_directories(dir);
  const auto began = std::chrono::steady_clock::now();
  const Recorded r = record(dir, w, policy);
  const std::vector<Progress> progress = progress_of(r.ops);
  Tally tally = check_images(
      r.base, r.ops, tmp.file("images"),
      [&](size_t point, const pc::Image& image, const fs::path& at) {
        return image_wrong(w, r, progress[point], image, at, policy);
      });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("power cut, %s (%s): %zu ops (%zu writes, %zu syncs, %zu folder syncs, %zu "
              "renames), %zu points, %zu images, %zu failures, %.1f s\n",
              w.name.c_str(), policy.is_none() ? "none" : "deflate", pc::disk_ops(r.ops),
              r.count(pc::Op::Kind::Write), r.count(pc::Op::Kind::Sync),
              r.count(pc::Op::Kind::FolderSync), r.count(pc::Op::Kind::Rename), tally.points,
              tally.images, tally.failures.size(), seconds);
  for (size_t i = 0; i < tally.failures.size() && i < 20; ++i)
    std::printf("  %s\n", tally.failures[i].c_str());
  return tally;
}

// A real kill at every operation: the same calls run in a child that a
// recorder ends right after its N-th operation on the folder's files, for
// every N; what it leaves must pass the checks of the image with every
// write kept.
Tally kill_everywhere(const Workload& w, CompressionPolicy policy) {
  testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path whole = root / "whole";
  fs::create_directories(whole);
  const auto began = std::chrono::steady_clock::now();
  const Recorded r = record(whole, w, policy);
  const fs::path outcomes = root / "outcomes";
  const testing::workload::PointRun run =
      each_point(pc::disk_ops(r.ops), root / "points", [&](uint64_t point, const fs::path& dir) {
        pc::write_files(r.base, dir);
        const fs::path log = root / ("log" + std::to_string(point));
        const int status = testing::workload::in_child([&] {
          pc::Recorder recorder(dir);
          recorder.stop_after(point + 1, kKilled);
          run_calls(dir, w, policy, recorder, &log);
        });
        if (status != kKilled)
          return std::vector<std::string>{"not killed (" + std::to_string(status) + ")"};
        // The marks the child reached, read as a record of marks alone.
        std::vector<pc::Op> marks;
        std::istringstream lines(testing::workload::read_bytes(log));
        for (std::string mark; lines >> mark;) marks.push_back({pc::Op::Kind::Mark, "", 0, mark});
        const pc::Image left{"killed after op " + std::to_string(point + 1), true,
                             pc::snapshot(dir), pc::links_in(dir)};
        std::vector<std::string> wrong;
        for (std::string& s : image_wrong(w, r, progress_of(marks).back(), left, dir, policy))
          wrong.push_back(left.how + ": " + s);
        return wrong;
      });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("kill, %s (%s): %zu ops, %llu points, %zu failures, %.1f s\n", w.name.c_str(),
              policy.is_none() ? "none" : "deflate", pc::disk_ops(r.ops),
              static_cast<unsigned long long>(run.covered), run.failures.size(), seconds);
  for (size_t i = 0; i < run.failures.size() && i < 20; ++i)
    std::printf("  %s\n", run.failures[i].c_str());
  return Tally{run.covered, run.covered, run.failures};
}

class PowerCut : public ::testing::TestWithParam<CompressionPolicy> {};

TEST_P(PowerCut, EveryImageALostCacheLeavesOpensWithTheCallsOfSomePrefix) {
  EXPECT_EQ(cut_everywhere(calls_over_a_store(), GetParam()).failures, std::vector<std::string>{});
}

// Until create returned, what is left may be leftovers a new create
// replaces; from then on the store opens, with the adds that a close put on
// the disk.
TEST_P(PowerCut, ANewStoreOpensOnceItsCreateReturnedOrIsLeftoversACreateReplaces) {
  EXPECT_EQ(cut_everywhere(a_new_store(), GetParam()).failures, std::vector<std::string>{});
}

// Until open_copy returned, the destination may be leftovers a new copy or
// a create replaces; from then on the copy opens; the source never changes.
TEST_P(PowerCut, ACopyOpensOnceItReturnedOrIsLeftoversACopyOrCreateReplaces) {
  EXPECT_EQ(cut_everywhere(a_copy(), GetParam()).failures, std::vector<std::string>{});
}

// The files hold a matching pair at every moment: the catalog of the last
// save that returned, or of the save under way, with the arrays it lists.
TEST_P(PowerCut, ACatalogInMemoryLeavesThePairOfItsLastSave) {
  EXPECT_EQ(cut_everywhere(a_catalog_in_memory(), GetParam()).failures,
            std::vector<std::string>{});
}

// The workloads killed for real after each of their operations, the
// catalog's SQLite writes and syncs included.
TEST(PowerCut, EveryWorkloadKilledAfterAnyOperationPassesTheChecksOfItsImages) {
  for (const Workload& w :
       {calls_over_a_store(), a_new_store(), a_copy(), a_catalog_in_memory(),
        a_catalog_in_memory_over_a_killed_writer(), a_catalog_in_memory_over_a_killed_adders_store(),
        a_rebuilt_catalog()}) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(kill_everywhere(w, CompressionPolicy::none()).failures, std::vector<std::string>{});
  }
}

// A compaction or save over the catalog of a killed writer never loses what
// that catalog's log held.
TEST_P(PowerCut, ACatalogInMemoryOverAKilledWritersStoreLeavesThePairOfItsLastSave) {
  EXPECT_EQ(cut_everywhere(a_catalog_in_memory_over_a_killed_writer(), GetParam()).failures,
            std::vector<std::string>{});
}

// The same over a store a writer reopened and added to before it was
// killed: the old catalog's log, which holds only some of its pages, is
// never left beside the catalog a save puts in its place.
TEST_P(PowerCut, ACatalogInMemoryOverAStoreAKilledWriterAddedToLeavesThePairOfItsLastSave) {
  EXPECT_EQ(cut_everywhere(a_catalog_in_memory_over_a_killed_adders_store(), GetParam()).failures,
            std::vector<std::string>{});
}

// Until open_without_catalog returned, the store may be an array file whose
// catalog the rebuild takes again; from then on it opens, and the catalog
// it replaced never lends the new one its log.
TEST_P(PowerCut, ARebuiltCatalogOpensOnceItReturnedOrIsTakenAgain) {
  EXPECT_EQ(cut_everywhere(a_rebuilt_catalog(), GetParam()).failures, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Compression, PowerCut,
                         ::testing::Values(CompressionPolicy::deflate(3, true), CompressionPolicy::none()),
                         [](const ::testing::TestParamInfo<CompressionPolicy>& info) {
                           return info.param.is_none() ? std::string("None")
                                                       : std::string("Deflate");
                         });

// The simulation can tell: the same calls, their images built as if none of
// the syncs had happened (at every third point), lose rows and arrays, while
// every image with all writes kept (a kill) still holds.
TEST(PowerCut, WithoutItsSyncsTheSameStoreWouldNotSurviveButAKillWould) {
  testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path()) / "store";
  fs::create_directories(dir);
  const Workload w = calls_over_a_store();
  const Recorded r = record(dir, w, CompressionPolicy::none());
  const std::vector<Progress> progress = progress_of(r.ops);
  const fs::path lost_log = tmp.file("lost");
  const Tally tally = check_images(
      r.base, r.ops, tmp.file("images"),
      [&](size_t point, const pc::Image& image, const fs::path& at) {
        std::vector<std::string> wrong =
            check_store(at / kArrayFile, w, allowed_prefixes(w, progress[point], image.kill));
        // Only a kill's image must hold here; a lost one is counted.
        if (!image.kill && !wrong.empty()) {
          testing::workload::append_line(lost_log, "op " + std::to_string(point));
          return std::vector<std::string>{};
        }
        return wrong;
      },
      false, [](uint64_t point) { return point % 3 == 0; });
  size_t lost = 0;
  std::istringstream lines(testing::workload::read_bytes(lost_log));
  for (std::string word, point; lines >> word >> point;) ++lost;
  std::printf("power cut without syncs: %zu points, %zu images, %zu lost the store or a call "
              "before the last flush\n",
              tally.points, tally.images, lost);
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(tally.failures, std::vector<std::string>{});
}

// The simulation can tell: a rebuild over the catalog of a stopped rebuild,
// whose schema is still in its log, its images built as if the folder had
// not been synced between the removal of the old catalog's log and the new
// catalog taking its name (made there, or renamed over it), may keep the new
// catalog and lose the removal; the old log then lies beside the new catalog
// and some images do not open. Only the points from the removal to the next
// folder sync are taken.
TEST(PowerCut, WithoutTheSyncBeforeANewCatalogTakesItsNameTheOldLogCouldLieBesideIt) {
  using K = pc::Op::Kind;
  testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path()) / "store";
  fs::create_directories(dir);
  const Workload w = a_rebuilt_catalog();
  const CompressionPolicy policy = CompressionPolicy::none();
  const Recorded r = record(dir, w, policy);
  const std::string catalog = kArrayFile + ".sqlite";
  std::vector<pc::Op> ops;
  std::vector<std::pair<size_t, size_t>> windows;  // the points taken, [first, last]
  size_t removed = 0;  // the point right after the log's removal; 0 when none is pending
  bool placed = false;
  size_t dropped = 0;
  for (const pc::Op& op : r.ops) {
    if (op.kind == K::Remove && op.file == catalog + "-wal" && removed == 0)
      removed = ops.size() + 1;
    if (removed != 0 && ((op.kind == K::Rename && op.bytes == catalog) ||
                         (op.kind == K::Create && op.file == catalog)))
      placed = true;
    if (op.kind == K::FolderSync && removed != 0) {
      if (!placed) {
        ++dropped;
        continue;
      }
      windows.emplace_back(removed, ops.size() + 1);
      removed = 0;
      placed = false;
    }
    ops.push_back(op);
  }
  ASSERT_GT(dropped, 0u) << "no folder sync between the log's removal and the new catalog";
  const std::vector<Progress> progress = progress_of(ops);
  const fs::path lost_log = tmp.file("lost");
  // The window is a few points: every one of them, whatever stride the
  // sanitizer runs take.
  const char* set_stride = std::getenv("KESTRAVA_STOP_POINT_STRIDE");
  const std::optional<std::string> stride =
      set_stride ? std::optional<std::string>(set_stride) : std::nullopt;
  ::setenv("KESTRAVA_STOP_POINT_STRIDE", "1", 1);
  const Tally tally = check_images(
      r.base, ops, tmp.file("images"),
      [&](size_t point, const pc::Image& image, const fs::path& at) {
        const std::vector<std::string> wrong =
            image_wrong(w, r, progress[point], image, at, policy);
        if (!wrong.empty())
          testing::workload::append_line(
              lost_log, "op " + std::to_string(point) + ", " + image.how + ": " + wrong.front());
        return std::vector<std::string>{};
      },
      true,
      [&](uint64_t point) {
        return std::ranges::any_of(windows,
                                   [&](auto win) { return point >= win.first && point <= win.second; });
      });
  if (stride) ::setenv("KESTRAVA_STOP_POINT_STRIDE", stride->c_str(), 1);
  else ::unsetenv("KESTRAVA_STOP_POINT_STRIDE");
  size_t lost = 0;
  std::string first;
  std::istringstream lines(testing::workload::read_bytes(lost_log));
  for (std::string line; std::getline(lines, line); ++lost)
    if (first.empty()) first = line;
  std::printf("power cut without the sync before a new catalog takes its name: %zu folder "
              "syncs dropped, "
              "%zu points, %zu images, %zu do not open or hold the wrong rows\n  %s\n",
              dropped, tally.points, tally.images, lost, first.c_str());
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(tally.failures, std::vector<std::string>{});
}

// --- the rig's images ---------------------------------------------------------------

// A small record, and images a power cut at its end must and must never
// leave (files not named in an image are absent).
struct ImageCase {
  std::string what;
  pc::Files base;
  std::vector<pc::Op> ops;
  std::vector<pc::Files> must;
  std::vector<pc::Files> never;
};

pc::Op op(pc::Op::Kind kind, std::string file, std::string bytes = {}, uint64_t offset = 0) {
  return pc::Op{kind, std::move(file), offset, std::move(bytes)};
}

TEST(PowerCutImages, AFileIsKeptByItsDataAndANameByTheFolder) {
  using K = pc::Op::Kind;
  const std::vector<ImageCase> cases = {
      {"a synced file whose name was never synced: there with its data, or not at all",
       {},
       {op(K::Create, "j"), op(K::Write, "j", "abc"), op(K::Sync, "j")},
       {{{"j", "abc"}}, {}},
       {{{"j", ""}}}},
      {"a name synced before its file's writes: there, with or without them",
       {},
       {op(K::Create, "j"), op(K::FolderSync, ""), op(K::Write, "j", "abc")},
       {{{"j", ""}}, {{"j", "abc"}}},
       {{}}},
      {"a synced temporary renamed over a file, the folder unsynced: the old file or the new "
       "one under the name, never neither (the rename kept without the temporary's name still "
       "names its file)",
       {{"a", "old"}},
       {op(K::Create, "t"), op(K::Write, "t", "new"), op(K::Sync, "t"), op(K::Rename, "t", "a")},
       {{{"a", "old"}}, {{"a", "new"}}, {{"a", "old"}, {"t", "new"}}},
       {{}, {{"t", "new"}}, {{"a", ""}}}},
      {"a rename the folder synced: only the new file under the name",
       {{"a", "old"}, {"t", "new"}},
       {op(K::Rename, "t", "a"), op(K::FolderSync, "")},
       {{{"a", "new"}}},
       {{{"a", "old"}}, {{"a", "old"}, {"t", "new"}}}},
      {"an unsynced removal: the file may still be there, whole",
       {{"a", "x"}},
       {op(K::Remove, "a")},
       {{{"a", "x"}}, {}},
       {{{"a", ""}}}},
      {"writes after a rename reach the renamed file, whichever name they were made by",
       {},
       {op(K::Create, "t"), op(K::Write, "t", "ab"), op(K::Rename, "t", "a"),
        op(K::FolderSync, ""), op(K::Write, "t", "cd", 2), op(K::Sync, "t")},
       {{{"a", "abcd"}}},
       {{{"a", "ab"}}, {{"t", "cd"}}, {{"a", "abcd"}, {"t", "cd"}}}},
      {"a file made again after its removal is a new file: the old one's synced data does not "
       "come back under it",
       {{"a", "old"}},
       {op(K::Remove, "a"), op(K::Create, "a"), op(K::FolderSync, ""), op(K::Write, "a", "n")},
       {{{"a", ""}}, {{"a", "n"}}},
       {{{"a", "old"}}, {{"a", "nld"}}}},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937_64 rng(1);
    std::set<std::map<std::string, std::string>> seen;
    for (const pc::Image& image : pc::images_at(c.base, c.ops, c.ops.size(), rng)) {
      std::map<std::string, std::string> present;
      for (const auto& [name, bytes] : image.files)
        if (bytes) present[name] = *bytes;
      seen.insert(present);
    }
    auto as_map = [](const pc::Files& f) {
      std::map<std::string, std::string> m;
      for (const auto& [name, bytes] : f) m[name] = *bytes;
      return m;
    };
    for (const pc::Files& f : c.must)
      EXPECT_TRUE(seen.contains(as_map(f))) << ::testing::PrintToString(as_map(f));
    for (const pc::Files& f : c.never)
      EXPECT_FALSE(seen.contains(as_map(f))) << ::testing::PrintToString(as_map(f));
  }
}

}  // namespace
}  // namespace kestrava
