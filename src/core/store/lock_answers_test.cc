// What every lock call of a store's open and overwrite makes of the
// operating system's answer, injected at each lock in turn: a file system
// that keeps no locks lets the call go on as where no lock can be had; any
// other failure (ENOLCK, EIO, EBADF, EINVAL) refuses the call, naming the
// file and carrying the errno, with nothing changed; a call a signal cut
// short is asked again; a lease that keeps writers off the lock test's
// descriptor sends the test to a read-only one.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "storage/hdf5/journal.h"
#include "store/path_lock.h"
#include "store/store.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace kestrava::store {
namespace {

namespace fs = std::filesystem;
using testing::processes::add;
using testing::processes::in_other_process;
using testing::processes::in_use;
using testing::processes::kBase;
using testing::processes::make_store;
using testing::processes::outcome_of;
using testing::processes::store_wrong;
using testing::processes::StoreHolder;
using testing::processes::strays;

// How an answer is read, the same at every lock call.
enum class Reading {
  NoLocks,  // the file system keeps no such locks: there is none to take
  Failure,  // the lock cannot be had or told: Io
  Retried,  // cut short by a signal: asked again
  Lease,    // a lease keeps writers off: only the lock test's open meets it
};

struct Answer {
  int err;
  Reading reading;
};

const Answer kAnswers[] = {
    {ENOSYS, Reading::NoLocks}, {EOPNOTSUPP, Reading::NoLocks}, {ENOLCK, Reading::Failure},
    {EIO, Reading::Failure},    {EBADF, Reading::Failure},      {EINVAL, Reading::Failure},
    {EINTR, Reading::Retried},  {EWOULDBLOCK, Reading::Lease},
};

const char* name_of(LockStep step) {
  switch (step) {
    case LockStep::Open: return "open";
    case LockStep::Make: return "make";
    case LockStep::Lock: return "the path's lock";
    case LockStep::FileTest: return "the files' lock test";
    case LockStep::FileTestOpen: return "the lock test's open";
    case LockStep::ArrayFile: return "the array file's lock";
    case LockStep::Journal: return "the journal's lock";
  }
  return "?";
}

const LockStep kSteps[] = {LockStep::Lock, LockStep::FileTest, LockStep::FileTestOpen,
                           LockStep::ArrayFile, LockStep::Journal};

// Every file of a folder (its lock file aside) by name, with its bytes.
std::map<std::string, std::string> folder_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : testing::entries(dir))
    out[e.path().filename().string()] = testing::read_bytes(e.path());
  return out;
}

// One of the calls under test, over a folder holding the store "store.h5"
// of kBase.
struct Call {
  std::string name;
  // Run in a process of its own: "ok" once the call returned and its store
  // closed, else its outcome.
  std::string (*run)(const fs::path& path);
  // What the call answers with no answer injected: "ok" or "in use".
  std::string unhindered;
  // The rows the store holds after the call returned.
  std::set<std::string> rows_after;
  // Whether a read-only process holds the store, and the path's lock file
  // was deleted meanwhile: the two miss each other at the path's lock, so
  // the files' own lock test decides.
  bool holder_missed = false;
  // Whether an empty journal lies beside the array file, as a writer
  // killed as it made it leaves one: a reader locks the journal only where
  // there is one.
  bool journal_beside = false;
  // The start of the refusal's text at each step the call reaches ({path},
  // {lock_file} and {journal} name the store's); steps it does not reach
  // are absent.
  std::map<LockStep, std::string> refusals;
};

const std::string kPathLock = "cannot lock the store at {path} in {lock_file}: ";
const std::string kArrayFileLock = "cannot lock the array file {path}: ";
const std::string kJournalLock = "the array file's journal {journal}: cannot lock it: ";
const std::string kUntold =
    "cannot tell whether another process has the store at {path} open, so nothing there is "
    "deleted or replaced: ";

const Call kReader = {
    .name = "a reader",
    .run =
        [](const fs::path& p) {
          auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
          return s ? outcome_of(s->close()) : outcome_of(s);
        },
    .unhindered = "ok",
    .rows_after = kBase,
    .journal_beside = true,
    .refusals = {{LockStep::Lock, kPathLock},
                 {LockStep::ArrayFile, kArrayFileLock},
                 {LockStep::Journal, kJournalLock}},
};

const Call kWriter = {
    .name = "a writer",
    .run =
        [](const fs::path& p) {
          auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
          if (!s) return outcome_of(s);
          if (Status added = add(*s, {"w"}); !added) return outcome_of(added);
          return outcome_of(s->close());
        },
    .unhindered = "ok",
    .rows_after = {"base0", "base01", "base012", "base0123", "w"},
    .refusals = {{LockStep::Lock, kPathLock},
                 {LockStep::ArrayFile, kArrayFileLock},
                 {LockStep::Journal, kJournalLock}},
};

// The files' lock test finds the holder before the new store's files are
// made and locked: the array file's and the journal's locks are never
// reached.
const Call kOverwrite = {
    .name = "an overwrite",
    .run =
        [](const fs::path& p) {
          auto s = Store::create_replacing(p, CompressionPolicy::none(), CatalogMode::Attached);
          return s ? outcome_of(s->close()) : outcome_of(s);
        },
    .unhindered = "in use",
    .rows_after = {},
    .holder_missed = true,
    .refusals = {{LockStep::Lock, kPathLock},
                 {LockStep::FileTest, kUntold + "cannot test the lock of {path}: "},
                 {LockStep::FileTestOpen, kUntold + "cannot open {path} to test its lock: "}},
};

// What `call` must answer where `answer` is injected at `step`: "ok", "in
// use", or the start of an Io refusal's text (its names to fill in).
std::string expected(const Call& call, LockStep step, const Answer& answer) {
  const auto refusal = call.refusals.find(step);
  if (refusal == call.refusals.end()) return call.unhindered;
  switch (answer.reading) {
    case Reading::Retried: return call.unhindered;
    // Given only at the lock test's open for writing: the test asks again
    // through a read-only descriptor, and finds the holder there.
    case Reading::Lease: return call.unhindered;
    case Reading::Failure: return refusal->second;
    case Reading::NoLocks:
      // The open of a file to be tested is no lock call: it says nothing of
      // locks, and a file that cannot be opened is not tested.
      if (step == LockStep::FileTestOpen) return refusal->second;
      // Where the files' lock test answers that the file system keeps no
      // locks, the holder's lock is one no process there could take
      // either: the answer is the same to every process of a file system,
      // so no lock there tells that another has the store open. The
      // overwrite goes on, as where no lock file can be had, rather than
      // refuse every overwrite, save and rebuild on such a file system for
      // good; the store it replaces is the one its caller asked to
      // replace. (The holder took a real lock only for the fixture to have
      // one to miss.)
      if (step == LockStep::FileTest) return "ok";
      // Readers and writers open unlocked; an overwrite without the path's
      // lock still meets the holder at the files' own locks.
      return call.unhindered;
  }
  return "?";
}

// Whether each answer at each step of `call` is read as it must be, with
// the store and its folder as they must be after; what is wrong.
std::vector<std::string> answers_wrong(const Call& call) {
  std::vector<std::string> wrong;
  for (const LockStep step : kSteps) {
    for (const Answer& answer : kAnswers) {
      // A lease is met only where a file is opened for writing to be
      // tested.
      if (answer.reading == Reading::Lease && step != LockStep::FileTestOpen) continue;
      const std::string what =
          fmt::format("{}, errno {} at {}: ", call.name, answer.err, name_of(step));
      testing::TempDir tmp;
      const fs::path dir = fs::canonical(tmp.path());
      const fs::path path = dir / "store.h5";
      const std::string journal = hdf5::journal::journal_path(path.native());
      make_store(path, kBase);
      if (call.journal_beside) std::ofstream{journal}.close();
      std::optional<StoreHolder> holder;
      if (call.holder_missed) {
        holder.emplace(path, true, false);
        fs::remove(dir / kLockFileName);
      }
      const auto before = folder_bytes(dir);
      const std::string answered = in_other_process([&] {
        int met = 0;
        set_lock_steps([&](LockStep s) {
          if (s != step) return 0;
          ++met;
          // A signal cuts the call short once; the call asked again goes on.
          if (answer.reading == Reading::Retried) return met == 1 ? answer.err : 0;
          return answer.err;
        });
        const std::string outcome = call.run(path);
        set_lock_steps({});
        return fmt::format("{} {}", met, outcome);
      });
      const size_t space = answered.find(' ');
      const bool reached = space != std::string::npos && !answered.starts_with("0 ");
      const std::string outcome = answered.substr(space == std::string::npos ? 0 : space + 1);
      if (reached != call.refusals.contains(step))
        wrong.push_back(what + (reached ? "reached, though the table says not" : "never reached"));
      const std::string want = fmt::format(
          fmt::runtime(expected(call, step, answer)), fmt::arg("path", path.string()),
          fmt::arg("lock_file", (dir / kLockFileName).string()), fmt::arg("journal", journal));
      const auto after = folder_bytes(dir);
      const std::string held = holder ? holder->finish() : "ok";
      if (want == "ok") {
        if (outcome != "ok") wrong.push_back(what + "refused: " + outcome);
        for (std::string& w : store_wrong(path, {call.rows_after}, "the store"))
          wrong.push_back(what + w);
        for (std::string& w : strays(dir, {"store.h5"})) wrong.push_back(what + w);
        continue;
      }
      if (want == "in use" ? !in_use(outcome)
                           : !outcome.starts_with(
                                 fmt::format("Io {} io error: {}", answer.err, want)))
        wrong.push_back(what + "not refused as " + want + ": " + outcome);
      // A refused call changes nothing: every file byte for byte, nothing
      // made beside them; the holder's calls all return.
      if (after != before) wrong.push_back(what + "the folder changed");
      if (held != "ok") wrong.push_back(what + "the holder: " + held);
      for (std::string& w : store_wrong(path, {kBase}, "the store")) wrong.push_back(what + w);
    }
  }
  return wrong;
}

TEST(LockAnswers, AReadersLockCallsReadEachAnswerOneWay) {
  EXPECT_EQ(answers_wrong(kReader), std::vector<std::string>{});
}

TEST(LockAnswers, AWritersLockCallsReadEachAnswerOneWay) {
  EXPECT_EQ(answers_wrong(kWriter), std::vector<std::string>{});
}

// The overwrite's test of the files' own locks decides: another process
// holds the store, and the two missed each other at the path's lock.
TEST(LockAnswers, AnOverwritesLockCallsReadEachAnswerOneWay) {
  EXPECT_EQ(answers_wrong(kOverwrite), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrava::store
