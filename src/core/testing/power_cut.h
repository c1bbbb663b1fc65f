// A power cut, simulated as SQLite's crash tests do: every write, cut, sync,
// creation, rename and removal of the files in a store's folder is recorded
// (the array file and its journal through the journal layer's hook, the
// catalog through a SQLite VFS that wraps the default one); then, at any
// point of the record, the files a lost cache could leave are rebuilt. The
// folder is modelled as a disk keeps it: a name refers to a file, and the
// file's data and the folder's names reach the disk separately. What a file
// had synced is kept; each of its later writes and cuts is kept, dropped or
// torn at a sector; a name made, renamed or deleted since the folder was
// last synced may be as it was or as it became. The same record can also
// end a process right after any of its operations: a kill there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/hdf5/journal.h"

namespace kestrava::testing::power_cut {

struct Op {
  // Step: a step of a make (make_held_file) that count_step counted, a point
  // to stop at that the disk is not told of (its changes to names show in
  // later operations, or not at all).
  enum class Kind : uint8_t {
    Write, Truncate, Sync, Create, Remove, FolderSync, Mark, Rename, Link, Step
  };
  Kind kind = Kind::Write;
  std::string file;   // the file's name in the folder (empty for FolderSync, Mark and Step)
  uint64_t offset = 0;  // Write: where; Truncate: the new size
  std::string bytes;  // Write: what; Mark: the mark; Rename and Link: the new name
};

// How many of `ops` a record can stop after: the files' own and the counted
// steps (every kind but Mark).
size_t disk_ops(const std::vector<Op>& ops);

// Records the operations on the files of `folder` while it lives: installs
// the journal layer's hook and registers the recording SQLite VFS as the
// default (catalogs opened before it was made are not recorded).
class Recorder {
 public:
  explicit Recorder(const std::filesystem::path& folder);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Puts a mark of the caller's in the record.
  void mark(const std::string& text);
  const std::vector<Op>& ops() const;
  // Ends the process with _exit(`code`) right after the `n`-th operation on
  // the folder's files (marks not counted, the count starting with the
  // recorder), as a kill there would: nothing after it reaches the files.
  // 0 never stops.
  void stop_after(uint64_t n, int code);
  // Calls `pause` right after the `n`-th operation on the folder's files,
  // counted as stop_after counts them: the process stands still there, in
  // the middle of its call, for as long as `pause` takes (another process
  // acting meanwhile), then goes on. 0 never pauses.
  void pause_after(uint64_t n, std::function<void()> pause);
  // Makes each operation of the journal layer fail as `fail` answers (an
  // errno, as a failing disk would, or 0 to let it go ahead); the others go
  // on being recorded, paused at and stopped at. Empty: none fails.
  void fail_with(std::function<int(hdf5::journal::IoOp)> fail);
};

// Counts a step the caller is about to take (`what`: a make's step, say) as
// an operation of the live Recorder's, so that stop_after and pause_after
// stop or pause right before it; nothing where no Recorder is live.
void count_step(const std::string& what);

// The folder's files by name: absent, or their bytes.
using Files = std::map<std::string, std::optional<std::string>>;
// The names of a folder that reach a file an earlier name (in name order)
// reaches too: name -> that earlier name. Hard links, as a copy leaves them.
using Links = std::map<std::string, std::string>;
// Every regular file in `folder` as it is now.
Files snapshot(const std::filesystem::path& folder);
// The hard links among the regular files of `folder` as it is now.
Links links_in(const std::filesystem::path& folder);
// Writes `files` into `folder` (made when missing); absent ones are not made.
// Each name of `links` is made a second name of the file it names there.
void write_files(const Files& files, const std::filesystem::path& folder,
                 const Links& links = {});

// One set of files a power cut could leave.
struct Image {
  std::string how;  // which writes were kept, for a report
  bool kill = false;  // every write kept: what a killed process leaves
  Files files;
  Links links;  // the names among `files` that reach one file
};

// The images a power cut after the first `done` operations of `ops` could
// leave of the files `base` held when the record began. Each name refers to
// a file: a Create makes a new one, a Rename points its new name at the file
// its old name referred to (whatever the new name referred to before is no
// longer reached by it) and unbinds the old, a Link points its new name at
// the file its old name refers to and keeps the old, a Remove unbinds; a Write,
// Truncate or Sync applies to the file its name referred to when it was
// made. A file's writes and cuts after its last sync, and the name
// operations after the folder's last sync, may each be lost. The images:
// every unsynced operation dropped; all kept (what a kill leaves); each alone
// dropped; a few random subsets; every name operation dropped and every
// write kept (a file's data without its name), and the other way round; the
// unsynced operations (writes and names) of one kind of file lost, the
// others' kept: the journals', the array files', the catalogs'; those of
// each file alone lost; and a few writes torn at a sector. The kinds go by
// name, so they hold for whatever store (a copy, a save's temporaries) lies
// in the folder: a name holding ".sqlite" is a catalog's, else one ending in
// "-journal" an array file's journal, else an array file. Images that hold the same files are given once. Without
// `honor_syncs` nothing since `base` counts as synced: what the same calls
// would risk on a disk that never synced.
std::vector<Image> images_at(const Files& base, const std::vector<Op>& ops, size_t done,
                             std::mt19937_64& rng, bool honor_syncs = true);

}  // namespace kestrava::testing::power_cut
