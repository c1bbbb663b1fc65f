/*
 * Builds a base store, defines three calls to run on it, and checks a store against the sets of
 * names it may hold. Names and values are recomputed from base_series and the fixed calls, never
 * saved, so base_series must have its final value before the store is made and before any fork.
 * names_after gives the allowed sets and all_values the contents, which rows_wrong compares with
 * what the store reads back. each_point spreads such checks over forked processes, which report
 * through their exit status and a file.
 */
#include "testing/store_workload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "maintenance/maintenance.h"
#include "testing/add_requests.h"
#include "testing/disk_store.h"
#include "testing/outcome.h"
#include "types/hash.h"

namespace kestrava::testing::workload {

namespace fs = std::filesystem;
using testing::add_request;
using testing::kHourMs;

namespace {

const TypedArray& data_of(const AddRequest& r) { return r.time_series.data(); }

// Both are multiples of three, so mixed_batch gives 15 series of each kind.
constexpr size_t kTxnSeries = 45;
constexpr size_t kBulkSeries = 45;

}  // namespace

double offset_of(const std::string& name) {
  // The standard promises equal std::hash results only within one run of a program. Forked
  // children share that run; a store kept from another run may not match. The offset is a whole
  // number from 0 to 999999, which a double holds exactly.
  return static_cast<double>(std::hash<std::string>{}(name) % 1'000'000);
}

AddRequest mixed_request(const std::string& name, size_t kind) {
  const Period hour = Period::fixed_millis(kHourMs);
  const double off = offset_of(name);
  switch (kind % 3) {
    case 0:
      return add_request(testing::single_series(name, hour, 24, off));
    case 1:
      return add_request(testing::deterministic_series(name, hour, hour, 3, off));
    default: {
      std::vector<Instant> at;
      // Spacing of 1 to 7 minutes, taken from the offset. An offset of 9 gives 9 % 7 = 2, so step
      // 3 and instants at minutes 1, 4, 7, 10 and 13 after the start.
      const int64_t step = 1 + static_cast<int64_t>(off) % 7;
      for (int64_t i = 0; i < 5; ++i)
        at.push_back(*testing::kSeriesStart.plus_millis((i * step + 1) * 60'000));
      return add_request(NonSequentialTimeSeries(at, testing::ramp({5}, off), name));
    }
  }
}

std::vector<AddRequest> mixed_batch(const std::string& prefix, size_t n) {
  std::vector<AddRequest> out;
  for (size_t i = 0; i < n; ++i) out.push_back(mixed_request(prefix + std::to_string(i), i));
  return out;
}


// The base store's series: enough that the calls below split symbol-table
// nodes (eight links each) and, by the number of links the base leaves, the
// group's B-tree or its heap's room for link names. Set by the test before
// it forks.
size_t base_series = 240;

std::vector<std::string> base_names() {
  std::vector<std::string> names;
  for (size_t i = 0; i < base_series; ++i) names.push_back("base" + std::to_string(i));
  return names;
}

std::vector<Call> the_calls() {
  std::vector<Call> calls;
  // The removed names must exist in the base, so base_series has to be at least 12. Between them,
  // base3, base4, base10 and base11 cover all three kinds, as their indexes leave 0, 1, 1 and 2
  // when divided by three.
  calls.push_back({{"base3", "base4", "base10"}, mixed_batch("txn", kTxnSeries), true});
  calls.push_back({{}, mixed_batch("bulk", kBulkSeries), false});
  calls.push_back({{"base11"}, {mixed_request("single", 1)}, false});
  return calls;
}

std::set<std::string> names_after(size_t done) {
  const std::vector<std::string> base = base_names();
  std::set<std::string> names(base.begin(), base.end());
  const std::vector<Call> calls = the_calls();
  // A count past the last call gives the final set. With 240 base series the sizes run 240, 282 (3
  // removed, 45 added), 327, and 327 again (one removed, one added).
  for (size_t k = 0; k < done && k < calls.size(); ++k) {
    for (const std::string& n : calls[k].removes) names.erase(n);
    for (const AddRequest& r : calls[k].adds) names.insert(r.time_series.name());
  }
  return names;
}

std::map<std::string, TypedArray> all_values() {
  std::map<std::string, TypedArray> out;
  for (size_t i = 0; i < base_series; ++i) {
    // The kind comes from the index, exactly as in make_base; the two must change together. Series
    // that a call later removes stay in the map, since a store stopped earlier still holds them.
    AddRequest r = mixed_request("base" + std::to_string(i), i);
    out.emplace(r.time_series.name(), data_of(r));
  }
  for (const Call& c : the_calls())
    for (const AddRequest& r : c.adds) out.emplace(r.time_series.name(), data_of(r));
  return out;
}

TimeSeriesId id_of(Store& s, const std::string& name) {
  for (const TimeSeriesMetadata& row : ok(s.list_metadata(ListFilter{})))
    if (row.name == name) return *row.id;
  throw std::runtime_error("no row named " + name);
}

std::vector<std::string> rows_wrong(Store& s, const std::map<std::string, TypedArray>& values,
                                    const std::vector<std::set<std::string>>& allowed) {
  std::vector<std::string> wrong;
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
    // Results are matched to rows by position, in the order the ids were passed. A row whose name
    // is not in `values` is reported as differing too.
    for (size_t i = 0; i < rows->size(); ++i) {
      auto want = values.find((*rows)[i].name);
      if (want == values.end() || (*read)[i].data() != want->second)
        wrong.push_back((*rows)[i].name + ": values differ");
    }
  }
  if (std::find(allowed.begin(), allowed.end(), names) == allowed.end()) {
    std::string listed;
    for (const std::string& n : names) listed += n + " ";
    wrong.push_back("the rows (" + listed + ") are none of the " + std::to_string(allowed.size()) +
                    " sets allowed");
  }
  auto problems = Maintenance(s).verify_integrity();
  if (!problems) {
    wrong.push_back("verify_integrity: " + problems.error().to_string());
  } else {
    for (const std::string& p : *problems) wrong.push_back("verify_integrity: " + p);
  }
  return wrong;
}

Status try_call(Store& s, const Call& call) {
  std::vector<TimeSeriesId> doomed;
  // Ids are looked up before anything changes. A missing name throws from id_of instead of coming
  // back as a Status.
  for (const std::string& n : call.removes) doomed.push_back(id_of(s, n));
  if (call.in_transaction) {
    KESTRAVA_TRY_VOID(s.begin_transaction());
    if (!doomed.empty()) KESTRAVA_TRY_VOID(status_of(s.remove_by_ids(doomed)));
    for (const AddRequest& r : call.adds) KESTRAVA_TRY_VOID(status_of(s.add(r)));
    return s.commit_transaction();
  }
  // Here the adds come first and the removal is a separate step, the reverse of the transaction
  // above. A stop between the two can leave a set that names_after gives for no count, such as
  // "single" present with base11 still there.
  KESTRAVA_TRY_VOID(status_of(s.add_time_series_bulk(call.adds)));
  if (!doomed.empty()) KESTRAVA_TRY_VOID(status_of(s.remove_by_ids(doomed)));
  return {};
}

void run_call(Store& s, const Call& call) { ok(try_call(s, call)); }


std::string digest(std::string_view bytes) {
  hash::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  const ContentHash h = sha.finish();
  return std::string(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
}

std::string file_digest(const fs::path& p) { return digest(read_bytes(p)); }

void append_line(const fs::path& log, const std::string& line) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  // The newline goes out in the same write as the text, and O_APPEND places each write at the
  // file's end, so processes sharing a log do not overwrite each other's lines.
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not become negative indexes: 0xAF gives 10 and 15,
  // "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}
void make_base(const fs::path& dir, CompressionPolicy policy) {
  Store s = ok(Store::create_with_catalog(dir / "store.h5", false, policy, CatalogMode::Attached));
  std::vector<AddRequest> base;
  for (size_t i = 0; i < base_series; ++i) base.push_back(mixed_request("base" + std::to_string(i), i));
  // Batches of 30, the last one cut short: 240 series take 8 adds, 45 take one of 30 and one of
  // 15.
  for (size_t i = 0; i < base.size(); i += 30) {
    const size_t end = std::min(base.size(), i + 30);
    ok(s.add_time_series_bulk(std::span(base).subspan(i, end - i)));
  }
}

uint64_t stride() {
  const char* s = std::getenv("KESTRAVA_STOP_POINT_STRIDE");
  const long v = s ? std::atol(s) : 1;
  // Text that is no number reads as 0 and falls back to 1 like a negative value; a step of 0 would
  // keep each_point's loop on its first point forever.
  return v > 0 ? static_cast<uint64_t>(v) : 1;
}

PointRun each_point(uint64_t points, const fs::path& base,
                    const std::function<std::vector<std::string>(uint64_t, const fs::path&)>& check) {
  const uint64_t step = stride();
  // hardware_concurrency may answer 0 when the count is unknown, hence the floor of two.
  const size_t parallel = std::max(2u, std::thread::hardware_concurrency());
  std::map<pid_t, uint64_t> running;
  PointRun run;
  auto dir_of = [&](uint64_t point) { return base / ("p" + std::to_string(point)); };
  auto reap_one = [&] {
    int status = 0;
    // Waits for whichever child ends first, so failures are listed in finishing order. The caller
    // must have no other child running: its pid is not in `running`, and at() would throw.
    const pid_t pid = ::wait(&status);
    if (pid <= 0) return;
    const uint64_t point = running.at(pid);
    running.erase(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      const std::string report = read_bytes(dir_of(point) / "wrong");
      run.failures.push_back("point " + std::to_string(point) + ": " +
                             (report.empty() ? "the checking process died" : report));
    }
  };
  for (uint64_t point = 0; point < points; point += step) {
    while (running.size() >= parallel) reap_one();
    const fs::path dir = dir_of(point);
    const pid_t pid = ::fork();
    if (pid == 0) {
      int code = 0;
      try {
        const std::vector<std::string> wrong = check(point, dir);
        if (!wrong.empty()) {
          std::string text;
          // At most five findings go into the report, which keeps a badly broken store from
          // flooding it.
          for (size_t i = 0; i < wrong.size() && i < 5; ++i) text += wrong[i] + "; ";
          fs::create_directories(dir);
          std::ofstream(dir / "wrong") << text;
          code = 1;
        } else {
          fs::remove_all(dir);
        }
      } catch (const std::exception& e) {
        // The check may have thrown before it made its folder, and the report needs one to be
        // written in.
        fs::create_directories(dir);
        std::ofstream(dir / "wrong") << e.what();
        code = 1;
      }
      ::_exit(code);
    }
    running.emplace(pid, point);
    ++run.covered;
  }
  while (!running.empty()) reap_one();
  return run;
}

}  // namespace kestrava::testing::workload
