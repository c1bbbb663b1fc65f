// A power cut, simulated as SQLite's crash tests do: every write, cut, sync,
// creation and removal of the files in a store's folder is recorded (the
// array file and its journal through the journal layer's hook, the catalog
// through a SQLite VFS that wraps the default one); then, at any point of
// the record, the files a lost cache could leave are rebuilt. What a file
// had synced is kept; each of its later writes and cuts is kept, dropped or
// torn at a sector; a name made or deleted since the folder was last synced
// may be there or not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kestrava::testing::power_cut {

struct Op {
  enum class Kind : uint8_t { Write, Truncate, Sync, Create, Remove, FolderSync, Mark, Rename };
  Kind kind = Kind::Write;
  std::string file;   // the file's name in the folder (empty for FolderSync and Mark)
  uint64_t offset = 0;  // Write: where; Truncate: the new size
  std::string bytes;  // Write: what; Mark: the mark; Rename: the new name
};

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
};

// The folder's files by name: absent, or their bytes.
using Files = std::map<std::string, std::optional<std::string>>;
// The files named `names` in `folder` as they are now.
Files snapshot(const std::filesystem::path& folder, const std::vector<std::string>& names);
// Writes `files` into `folder` (made when missing); absent ones are not made.
void write_files(const Files& files, const std::filesystem::path& folder);

// One set of files a power cut could leave.
struct Image {
  std::string how;  // which writes were kept, for a report
  bool kill = false;  // every write kept: what a killed process leaves
  Files files;
};

// The images a power cut after the first `done` operations of `ops` could
// leave of the files `base` held when the record began: every file's
// unsynced operations all dropped; all kept; each alone dropped; a few
// random subsets; the array file's kept with its journal's lost; the
// catalog's kept with the array file's lost; and a few writes torn at a
// sector. Images that hold the same files are given once. `array_file` and
// `catalog` name the store's two files in the folder. Without `honor_syncs`
// nothing since `base` counts as synced: what the same calls would risk on a
// disk that never synced.
std::vector<Image> images_at(const Files& base, const std::vector<Op>& ops, size_t done,
                             const std::string& array_file, const std::string& catalog,
                             std::mt19937_64& rng, bool honor_syncs = true);

}  // namespace kestrava::testing::power_cut
