// A second process at a store's path, for the tests of what one process does
// while another runs a call there or holds the store: running a call in a
// forked process, a process holding a store open, a call's outcome as one
// line, and what a store and its folder must hold afterwards. The stores
// hold series whose values follow from their names, so any process can
// tell what a row must read back.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "store/store.h"

namespace kestrava::testing::processes {

// A call's outcome as one line: "ok", or the error's kind, errno and text.
std::string outcome_of(const Status& s);
template <class T>
std::string outcome_of(const Result<T>& r) {
  return r ? "ok" : outcome_of(Status(fail(r.error())));
}

// Whether `outcome` is the Io (EWOULDBLOCK) "... is in use by another
// process" of a store another process holds.
bool in_use(const std::string& outcome);

// Writes all of `bytes` to `fd`, as far as it takes them.
void write_all(int fd, const std::string& bytes);
// Everything read from `fd` until its end.
std::string read_to_end(int fd);

// Runs `call` in a forked process; what it answered, or "died".
std::string in_other_process(const std::function<std::string()>& call);

// Gives up root for good, as another user of a shared folder; false where
// that fails. Not root already: nothing to give up.
bool become_another_user();

// The series of the stores the holders keep open.
inline const std::set<std::string> kBase = {"base0", "base01", "base012", "base0123"};

// The values of the series called each of `names`.
std::map<std::string, TypedArray> values_of(const std::set<std::string>& names);

// Adds the series called each of `names` to `s`, in one bulk add.
Status add(Store& s, const std::set<std::string>& names);

// A closed store at `path` holding `names`.
void make_store(const std::filesystem::path& path, const std::set<std::string>& names);

// Everything wrong with the store at `path`: it must open for writing and
// hold exactly one of `allowed`, each row reading back, verify_integrity
// finding nothing. Each line starts with `what`.
std::vector<std::string> store_wrong(const std::filesystem::path& path,
                                     const std::vector<std::set<std::string>>& allowed,
                                     const std::string& what);

// What the folder `dir` holds besides the stores named (their array files'
// names) and a "saved" mark: each, "left beside the stores: NAME".
std::vector<std::string> strays(const std::filesystem::path& dir,
                                const std::set<std::string>& stores);

// A process that holds the store at `path` as its user would: it opens it,
// adds "a" (or, read-only, reads every row of kBase back), says so and
// waits; told to go on, it adds "a2" (or reads again) and closes the store.
// finish() gives what its calls answered: "ok", or the first failure.
class StoreHolder {
 public:
  // Returns once the process holds the store (or failed to).
  StoreHolder(const std::filesystem::path& path, bool read_only, bool as_another_user);
  StoreHolder(const StoreHolder&) = delete;
  StoreHolder& operator=(const StoreHolder&) = delete;
  ~StoreHolder() { (void)finish(); }
  // Lets it go on to its end; what its calls answered.
  std::string finish();

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int result_ = -1;
  std::string answer_;
};

}  // namespace kestrava::testing::processes
