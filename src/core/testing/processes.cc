/*
 * Runs store calls in forked processes and brings their outcomes back over pipes as text. The
 * values expected of a series are worked out again from its name in whichever process checks them,
 * so they never have to be sent. A StoreHolder opens its store in the child, reports ready, then
 * blocks until finish() closes the pipe it reads. store_wrong opens the store for writing itself,
 * so a holder must have finished first.
 */
#include "testing/processes.h"

#include "testing/users.h"

#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <stdexcept>

#include "testing/disk_store.h"
#include "testing/store_workload.h"
#include "testing/temp_dir.h"

namespace kestrava::testing::processes {

namespace fs = std::filesystem;

std::string outcome_of(const Status& s) {
  if (s) return "ok";
  return std::string(TimeSeriesError::kind_name(s.error().kind())) + " " +
         std::to_string(s.error().code()) + " " + s.error().to_string();
}

bool in_use(const std::string& outcome) {
  // The space after the number keeps a longer errno from matching: where EWOULDBLOCK is 11, "Io 11
  // " passes and "Io 110 " does not.
  return outcome.starts_with("Io " + std::to_string(EWOULDBLOCK) + " ") &&
         outcome.find(" is in use by another process") != std::string::npos;
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string in_other_process(const std::function<std::string()>& call) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string answer;
    try {
      answer = call();
    } catch (const std::exception& e) {
      answer = std::string("threw ") + e.what();
    }
    write_all(out[1], answer);
    ::_exit(0);
  }
  ::close(out[1]);
  // Read before waiting: a child whose answer overfills the pipe blocks in its write and could not
  // exit while the parent sat in waitpid.
  std::string answer = read_to_end(out[0]);
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "died";
  return answer;
}

bool become_another_user() { return become(kNobody); }

namespace {

// The series called `name`, of a kind its name picks: its values follow from
// the name.
AddRequest series(const std::string& name) {
  // The length decides: "a" is kind 1, "a2" kind 2, "base01" kind 0. The workload's base store
  // picks kinds by index instead, so values_of does not describe a store that workload::make_base
  // made.
  return workload::mixed_request(name, name.size() % 3);
}

}  // namespace

std::map<std::string, TypedArray> values_of(const std::set<std::string>& names) {
  std::map<std::string, TypedArray> out;
  for (const std::string& n : names) out.emplace(n, series(n).time_series.data());
  return out;
}

Status add(Store& s, const std::set<std::string>& names) {
  std::vector<AddRequest> batch;
  for (const std::string& n : names) batch.push_back(series(n));
  auto added = s.add_time_series_bulk(batch);
  return added ? Status{} : fail(std::move(added).error());
}

void make_store(const fs::path& path, const std::set<std::string>& names) {
  Store s = ok(Store::create_with_catalog(path, false, CompressionPolicy::none(),
                                          CatalogMode::Attached));
  ok(add(s, names));
  ok(s.close());
}

std::vector<std::string> store_wrong(const fs::path& path,
                                     const std::vector<std::set<std::string>>& allowed,
                                     const std::string& what) {
  std::set<std::string> every;
  for (const auto& names : allowed) every.insert(names.begin(), names.end());
  auto s = Store::open_with_catalog(path, false, CatalogMode::Attached);
  if (!s) return {what + " does not open: " + s.error().to_string()};
  std::vector<std::string> wrong;
  for (std::string& w : workload::rows_wrong(*s, values_of(every), allowed))
    wrong.push_back(what + ": " + w);
  return wrong;
}

std::vector<std::string> strays(const fs::path& dir, const std::set<std::string>& stores) {
  // Names that may be there, not names that must be: a missing store or mark is not reported.
  std::set<std::string> expected = {"saved"};
  for (const std::string& s : stores) {
    expected.insert(s);
    expected.insert(s + ".sqlite");
  }
  std::vector<std::string> wrong;
  for (const auto& e : entries(dir))
    if (!expected.contains(e.path().filename().string()))
      wrong.push_back("left beside the stores: " + e.path().filename().string());
  return wrong;
}

StoreHolder::StoreHolder(const fs::path& path, bool read_only, bool as_another_user) {
  // The child answers on ready and result and listens on go. It has to close its own copy of go's
  // write end, or its read would never see the end of the pipe when finish() closes the parent's
  // copy.
  int ready[2], go[2], result[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(result) != 0)
    throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    ::close(result[0]);
    const auto use = [&](Store& s, const std::string& name) -> std::string {
      if (!read_only) return outcome_of(add(s, {name}));
      std::vector<std::string> wrong = workload::rows_wrong(s, values_of(kBase), {kBase});
      return wrong.empty() ? "ok" : "read: " + wrong.front();
    };
    // If giving up root or opening fails, s stays empty but answer is no longer "ok", so the steps
    // below that dereference s are skipped.
    std::string answer = "ok";
    std::optional<Store> s;
    if (as_another_user && !become_another_user()) {
      answer = "could not give up root";
    } else if (auto opened = Store::open_with_catalog(path, read_only, CatalogMode::Attached);
               !opened) {
      answer = "open: " + outcome_of(opened);
    } else {
      s.emplace(std::move(*opened));
      answer = use(*s, "a");
    }
    // Sent after a failure as well, so the constructor returns either way; should the child die
    // earlier, the parent's read ends on the closed pipe.
    write_all(ready[1], "r");
    char c = 0;
    (void)!::read(go[0], &c, 1);
    if (answer == "ok") answer = use(*s, "a2");
    if (answer == "ok") answer = outcome_of(s->close());
    s.reset();
    write_all(result[1], answer);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  ::close(result[1]);
  go_ = go[1];
  result_ = result[0];
  char c = 0;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
}

std::string StoreHolder::finish() {
  // After the first call pid_ is -1, so a later one, the destructor's included, repeats the stored
  // answer without closing or waiting again.
  if (pid_ <= 0) return answer_;
  ::close(go_);
  answer_ = read_to_end(result_);
  ::close(result_);
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) answer_ = "died";
  pid_ = -1;
  return answer_;
}

}  // namespace kestrava::testing::processes
