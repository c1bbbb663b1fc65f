// A store on a failing disk: the calls of the crash tests (a transaction of
// mixed adds and removals, a bulk add, single adds, a forecast add and a
// removal), then a compaction, a save to another place and a close, run in
// a forked child whose N-th write, sync or truncation of an array file or a
// journal fails - with ENOSPC, then with EIO - for every N. In each case:
// - the call that met the failure raises Io with that errno, and every call
//   before it returned;
// - the child runs the case to its end and exits with status 0 (the library
//   is never left to crash at exit);
// - the store opens again, in the child and in another process, with exactly
//   the rows of the calls that returned, every value right and the array
//   file's integrity clean, and after a clean close nothing lies beside the
//   store but its two files;
// - a save that returned left a store that opens with the rows of its time;
//   one that failed left nothing.
// KESTRAVA_STOP_POINT_STRIDE=k takes every k-th point only (sanitizer runs).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "maintenance/maintenance.h"
#include "storage/hdf5/journal.h"
#include "store/store.h"
#include "testing/outcome.h"
#include "testing/store_workload.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
namespace journal = hdf5::journal;
using namespace testing::workload;

// Fails the `point`-th write, sync or truncation it is asked about with
// `err`, and counts them.
class FailRig : public journal::IoHook {
 public:
  FailRig(uint64_t point, int err) : point_(point), err_(err) {}
  size_t before(journal::IoOp, size_t len) override { return len; }
  void after(journal::IoOp, std::string_view) override {}
  [[noreturn]] void stop() override { std::abort(); }
  int fail(journal::IoOp) override {
    return count_++ == point_ ? err_ : 0;
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t point_;
  int err_;
  uint64_t count_ = 0;
};

// One step of the case: a call, what it changes when it returns, and how
// it is run.
struct Step {
  std::string name;
  std::vector<std::string> removes;
  std::vector<AddRequest> adds;
  enum class Kind { Transaction, Bulk, Add, Remove, Compact, Save, Close } kind;
};

std::vector<Step> the_steps() {
  std::vector<Step> steps;
  steps.push_back({"transaction", {"base3", "base4", "base10"}, mixed_batch("txn", 30),
                   Step::Kind::Transaction});
  steps.push_back({"bulk", {}, mixed_batch("bulk", 30), Step::Kind::Bulk});
  steps.push_back({"single add", {}, {mixed_request("solo0", 0)}, Step::Kind::Add});
  steps.push_back({"single add on instants", {}, {mixed_request("solo1", 2)}, Step::Kind::Add});
  steps.push_back({"forecast add", {}, {mixed_request("single", 1)}, Step::Kind::Add});
  steps.push_back({"removal", {"base11"}, {}, Step::Kind::Remove});
  steps.push_back({"compaction", {}, {}, Step::Kind::Compact});
  steps.push_back({"save", {}, {}, Step::Kind::Save});
  steps.push_back({"close", {}, {}, Step::Kind::Close});
  return steps;
}

Status run_step(std::optional<Store>& s, const Step& step, const fs::path& saved) {
  switch (step.kind) {
    case Step::Kind::Transaction: {
      const Call call{step.removes, step.adds, true};
      Status done = try_call(*s, call);
      // A transaction that failed is rolled back, which must itself work.
      if (!done && s->in_transaction()) {
        if (Status rolled = s->rollback_transaction(); !rolled)
          return fail(TimeSeriesError::invalid_parameter("rollback failed: " +
                                                         rolled.error().to_string()));
      }
      return done;
    }
    case Step::Kind::Bulk:
      return testing::status_of(s->add_time_series_bulk(step.adds));
    case Step::Kind::Add:
      return testing::status_of(s->add(step.adds.front()));
    case Step::Kind::Remove: {
      const TimeSeriesId id = id_of(*s, step.removes.front());
      return testing::status_of(s->remove_by_ids(std::span(&id, 1)));
    }
    case Step::Kind::Compact:
      return testing::status_of(Maintenance(*s).compact());
    case Step::Kind::Save:
      return Maintenance(*s).persist_to(saved);
    case Step::Kind::Close: {
      Status closed = s->close();
      s.reset();
      return closed;
    }
  }
  return {};
}

// The names after the steps that returned, by the child's log.
std::set<std::string> names_after(const std::vector<Step>& steps, const std::set<size_t>& returned,
                                  size_t upto) {
  const std::vector<std::string> base = base_names();
  std::set<std::string> names(base.begin(), base.end());
  for (size_t k = 0; k < steps.size() && k < upto; ++k) {
    if (!returned.contains(k)) continue;
    for (const std::string& n : steps[k].removes) names.erase(n);
    for (const AddRequest& r : steps[k].adds) names.insert(r.time_series.name());
  }
  return names;
}

const std::map<std::string, TypedArray>& values() {
  static const std::map<std::string, TypedArray> v = [] {
    std::map<std::string, TypedArray> out = all_values();
    for (const Step& step : the_steps())
      for (const AddRequest& r : step.adds) out.emplace(r.time_series.name(), r.time_series.data());
    return out;
  }();
  return v;
}

// Everything wrong with the store at `path` against `names`.
std::vector<std::string> rows_wrong(const fs::path& path, const std::set<std::string>& names,
                                    const std::string& how) {
  std::vector<std::string> wrong;
  {
    auto opened = Store::open_with_catalog(path, false, CatalogMode::Attached);
    if (!opened) return {how + "open: " + opened.error().to_string()};
    Store& s = *opened;
    auto rows = s.list_metadata(ListFilter{});
    if (!rows) return {how + "list: " + rows.error().to_string()};
    std::set<std::string> found;
    std::vector<TimeSeriesId> ids;
    for (const TimeSeriesMetadata& row : *rows) {
      found.insert(row.name);
      ids.push_back(*row.id);
    }
    if (found != names)
      wrong.push_back(how + "holds " + std::to_string(found.size()) + " rows, not the " +
                      std::to_string(names.size()) + " of the calls that returned");
    auto read = s.read_by_ids(ids, ReadWindow{});
    if (!read) {
      wrong.push_back(how + "read: " + read.error().to_string());
    } else {
      for (size_t i = 0; i < rows->size(); ++i)
        if ((*read)[i].data() != values().at((*rows)[i].name))
          wrong.push_back(how + (*rows)[i].name + ": values differ");
    }
    auto problems = Maintenance(s).verify_integrity();
    if (!problems) {
      wrong.push_back(how + "verify: " + problems.error().to_string());
    } else if (!problems->empty()) {
      wrong.push_back(how + "verify: " + problems->front());
    }
    if (Status closed = s.close(); !closed)
      wrong.push_back(how + "close: " + closed.error().to_string());
  }
  std::set<std::string> beside;
  for (const fs::directory_entry& e : testing::entries(path.parent_path()))
    if (e.is_regular_file()) beside.insert(e.path().filename().string());
  const std::string name = path.filename().string();
  if (beside != std::set<std::string>{name, name + ".sqlite"}) {
    std::string list;
    for (const std::string& b : beside) list += " " + b;
    wrong.push_back(how + "beside the store after a clean close:" + list);
  }
  return wrong;
}

// The steps' outcomes as the child logged them: step -> "ok", or the
// error's kind and errno.
std::map<size_t, std::string> outcomes(const fs::path& log) {
  std::map<size_t, std::string> out;
  std::istringstream lines(read_bytes(log));
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    if (space == std::string::npos || !line.starts_with("step")) continue;
    const size_t second = line.find(' ', space + 1);
    out[std::stoul(line.substr(space + 1, second - space - 1))] = line.substr(second + 1);
  }
  return out;
}

// Runs the case in a forked child with its `point`-th operation failing
// with `err` (none when out of range); answers everything wrong, and the
// operations the child counted through `count`.
std::vector<std::string> run_case(const fs::path& dir, const fs::path& base, uint64_t point,
                                  int err, uint64_t* count = nullptr) {
  fs::create_directories(dir / "store");
  for (const char* f : {"store.h5", "store.h5.sqlite"})
    fs::copy_file(base / f, dir / "store" / f, fs::copy_options::overwrite_existing);
  fs::create_directories(dir / "saved");
  const fs::path store = dir / "store" / "store.h5";
  const fs::path saved = dir / "saved" / "store.h5";
  const fs::path log = dir / "log";
  const std::vector<Step> steps = the_steps();

  const pid_t pid = ::fork();
  if (pid == 0) {
    {
      FailRig rig(point, err);
      journal::set_io_hook(&rig);
      std::optional<Store> s;
      if (auto opened = Store::open_with_catalog(store, false, CatalogMode::Attached); opened) {
        s.emplace(std::move(*opened));
        append_line(log, "opened");
        for (size_t k = 0; k < steps.size(); ++k) {
          const Status done = run_step(s, steps[k], saved);
          append_line(log, "step " + std::to_string(k) + " " +
                               (done ? "ok"
                                     : std::string(TimeSeriesError::kind_name(done.error().kind())) +
                                           " " + std::to_string(done.error().code()) + " " +
                                           done.error().to_string()));
        }
      } else {
        append_line(log, "step 0 " + std::string(TimeSeriesError::kind_name(opened.error().kind())) +
                             " " + std::to_string(opened.error().code()) + " open: " +
                             opened.error().to_string());
      }
      s.reset();
      journal::set_io_hook(nullptr);
      append_line(log, "count " + std::to_string(rig.count()));
      // The same process opens the store again.
      const std::map<size_t, std::string> o = outcomes(log);
      std::set<size_t> returned;
      for (const auto& [k, what] : o)
        if (what == "ok") returned.insert(k);
      for (const std::string& w : rows_wrong(store, names_after(steps, returned, steps.size()),
                                             "reopened in the child: "))
        append_line(log, "wrong " + w);
    }
    // A normal exit: the library's exit handler runs.
    std::exit(0);
  }
  int status = 0;
  std::vector<std::string> wrong;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    wrong.push_back("the child did not exit with status 0 (" + std::to_string(status) + ")");

  std::istringstream lines(read_bytes(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("wrong ")) wrong.push_back(line.substr(6));
    if (line.starts_with("count ") && count) *count = std::stoull(line.substr(6));
  }
  // The call that met the failure raised Io with its errno; every call
  // before it returned.
  const std::map<size_t, std::string> o = outcomes(log);
  std::set<size_t> returned;
  bool met = false;
  for (const auto& [k, what] : o) {
    if (what == "ok") {
      returned.insert(k);
      continue;
    }
    if (!met && !what.starts_with("Io " + std::to_string(err) + " "))
      wrong.push_back(steps[k].name + " failed with other than Io " + std::to_string(err) + ": " +
                      what);
    // Every Io error names the file it met the failure at.
    if (what.find((dir / "store").string() + "/") == std::string::npos &&
        what.find((dir / "saved").string() + "/") == std::string::npos)
      wrong.push_back(steps[k].name + " failed naming no file of the store: " + what);
    met = true;
  }
  if (err != 0 && point < UINT64_MAX && !met) wrong.push_back("no call met the failure");
  // Another process opens the store.
  for (const std::string& w :
       rows_wrong(store, names_after(steps, returned, steps.size()), "reopened: "))
    wrong.push_back(w);
  // The save left a store with the rows of its time, or, failed before its
  // files were in place, nothing (one that failed syncing the folder after
  // has them in place).
  const size_t save = steps.size() - 2;
  if (returned.contains(save) || fs::exists(saved)) {
    for (const std::string& w : rows_wrong(saved, names_after(steps, returned, save), "saved: "))
      wrong.push_back(w);
  } else if (!testing::entries(dir / "saved").empty()) {
    wrong.push_back("a failed save left files behind");
  }
  return wrong;
}

class IoErrors : public ::testing::TestWithParam<int> {};

TEST_P(IoErrors, EveryFailedWriteIsIoAndLosesNothingThatReturned) {
  const int err = GetParam();
  base_series = 60;
  testing::TempDir tmp;
  const fs::path base = tmp.file("base");
  fs::create_directories(base);
  make_base(base, CompressionPolicy::deflate(3, true));

  uint64_t operations = 0;
  ASSERT_EQ(run_case(tmp.file("whole"), base, UINT64_MAX, 0, &operations),
            std::vector<std::string>{});
  ASSERT_GT(operations, 100u) << "the calls no longer make many writes";

  const PointRun run = each_point(operations, tmp.path(), [&](uint64_t point, const fs::path& dir) {
    return run_case(dir, base, point, err);
  });
  std::printf("failing %s: %llu of %llu writes, syncs and truncations covered, %zu failures\n",
              err == ENOSPC ? "ENOSPC" : "EIO", static_cast<unsigned long long>(run.covered),
              static_cast<unsigned long long>(operations), run.failures.size());
  EXPECT_EQ(run.failures, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Errno, IoErrors, ::testing::Values(ENOSPC, EIO),
                         [](const auto& info) {
                           return info.param == ENOSPC ? std::string("Enospc")
                                                       : std::string("Eio");
                         });

}  // namespace
}  // namespace kestrava
