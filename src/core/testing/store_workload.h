// The calls the crash tests run over a store - a transaction of mixed adds
// and removals, a bulk add of mixed kinds, a single forecast add with a
// removal - over a base of series, and what a store must hold after any
// number of them: every series' values follow from its name, so any
// process can tell what a row must read back. With the file helpers those
// tests share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace kestrava::testing::workload {

// The values of the series called `name`: a ramp from this offset.
double offset_of(const std::string& name);
// The kinds in turn: a packed daily series, a forecast (a dataset of its
// own), a series on instants of its own (a dataset and a time axis).
AddRequest mixed_request(const std::string& name, size_t kind);
std::vector<AddRequest> mixed_batch(const std::string& prefix, size_t n);

// The base store's series, "base0".."base{n-1}"; set by a test before it
// forks.
extern size_t base_series;
std::vector<std::string> base_names();

// The calls, in order; the names each removes and adds.
struct Call {
  std::vector<std::string> removes;
  std::vector<AddRequest> adds;
  bool in_transaction = false;
};
std::vector<Call> the_calls();

// The names a store holds after the first `done` calls.
std::set<std::string> names_after(size_t done);
// Name -> values of every series the base or any call adds.
std::map<std::string, TypedArray> all_values();

TimeSeriesId id_of(Store& s, const std::string& name);
// Everything wrong with the rows of the open store `s`: each must read back
// its series' values in `values` exactly, the names listed must be one of
// the sets `allowed`, and verify_integrity must find nothing.
std::vector<std::string> rows_wrong(Store& s, const std::map<std::string, TypedArray>& values,
                                    const std::vector<std::set<std::string>>& allowed);
// Runs `call` on `s`; the first failure is answered. A transaction whose
// commit failed is left open for the caller.
Status try_call(Store& s, const Call& call);
// The same; a failure throws.
void run_call(Store& s, const Call& call);

// A store of the base series at `dir`/store.h5, added in several calls so
// that its groups hold many datasets.
void make_base(const std::filesystem::path& dir, CompressionPolicy policy);

// The bytes of a file (testing/temp_dir.h).
using testing::read_bytes;
// SHA-256 of `bytes`, raw, and of a file's bytes.
std::string digest(std::string_view bytes);
std::string file_digest(const std::filesystem::path& p);
std::string hex(std::string_view bytes);
// Appends `line` and a newline to the file at `log`, made when missing.
void append_line(const std::filesystem::path& log, const std::string& line);

// Runs `work` in a forked child; its exit status (-1 when it died
// otherwise).
template <class F>
int in_child(F work);

// KESTRAVA_STOP_POINT_STRIDE: the crash tests take every k-th point only
// (sanitizer runs); 1 when unset.
uint64_t stride();

// What the crash tests ran: the points covered, and "point N: ..." for each
// whose check found anything wrong.
struct PointRun {
  uint64_t covered = 0;
  std::vector<std::string> failures;
};
// Runs `check(point, dir)` for every stride()-th point below `points`, each
// in a forked process of its own, as many at a time as there are cores;
// `dir` is a folder of the point's own under `base`, kept (with a "wrong"
// report) when the check found anything wrong or threw, else removed.
PointRun each_point(uint64_t points, const std::filesystem::path& base,
                    const std::function<std::vector<std::string>(uint64_t point,
                                                                 const std::filesystem::path& dir)>&
                        check);

}  // namespace kestrava::testing::workload

#include <sys/wait.h>
#include <unistd.h>

namespace kestrava::testing::workload {

template <class F>
int in_child(F work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace kestrava::testing::workload
