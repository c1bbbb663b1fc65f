#include "store/create_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "file_name.h"
#include "metadata/metadata_store.h"
#include "metadata/open.h"
#include "storage/hdf5/journal.h"
#include "storage/hdf5/probe.h"
#include "types/hash.h"
#include "store/files.h"
#include "store/generation.h"
#include "store/open_checks.h"
#include "store/path_lock.h"
#include "file_access.h"

namespace kestrava::store {
namespace fs = std::filesystem;

namespace {

constexpr size_t kArrayFile = 0;
constexpr size_t kJournal = 1;
constexpr size_t kCatalog = 2;
// The catalog's companions: its "-wal", its "-shm" and the rollback journal
// SQLite keeps while it makes the catalog.
constexpr size_t kCatalogCompanions[] = {3, 4, 5};
constexpr size_t kCatalogFiles[] = {kCatalog, 3, 4, 5};

bool present(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

}  // namespace

std::array<fs::path, 6> store_files(const fs::path& path) {
  const auto [catalog, wal, shm] = catalog_files(catalog_file(path));
  return {path, fs::path(hdf5::journal::journal_path(path.native())), catalog, wal, shm,
          append_to_file_name(catalog, "-journal")};
}

namespace {

// Whether the catalog file and its companions among `files` are regular
// files where they are present, as the making of a catalog leaves them.
bool catalog_files_regular(const std::array<fs::path, 6>& files) {
  for (size_t i : kCatalogFiles)
    if (struct stat st; present(files[i], st) && !S_ISREG(st.st_mode)) return false;
  return true;
}

}  // namespace

Result<bool> catalog_holds_nothing(const fs::path& path) {
  const auto files = store_files(path);
  if (!file_exists(files[kCatalog])) return false;
  const auto exists = [&] { return fail(TimeSeriesError::store_exists(files[kCatalog].string())); };
  if (!catalog_files_regular(files)) return exists();
  const Result<bool> blank = MetadataStore::holds_nothing(files[kCatalog]);
  if (!blank || !*blank) return exists();
  return true;
}

namespace {

// Whether the file at `path` is a regular file (links not followed) whose
// first bytes are `head`, and longer than `at_least` bytes.
bool regular_starting_with(const fs::path& path, std::string_view head, off_t at_least) {
  struct stat st;
  if (!present(path, st) || !S_ISREG(st.st_mode) || st.st_size <= at_least) return false;
  if (head.empty()) return true;
  std::ifstream in(path, std::ios::binary);
  std::string got(head.size(), '\0');
  // Unreadable: what it holds cannot be told, so it counts as holding it.
  if (!in.read(got.data(), static_cast<std::streamsize>(got.size()))) return !in.is_open();
  return got == head;
}

// A write-ahead log's header; frames follow it.
constexpr off_t kWalHeader = 32;

// Whether a finished temporary array file of a copy to `path` tagged `tag`
// lies beside it holding `stamp`, named by nothing else: one that took the
// store's name, by a link, has another name, or had one.
bool temporary_array_file_with(const fs::path& path, std::string_view tag,
                               const std::string& stamp) {
  const fs::path temp = temporary_path(path, kCopyTemporary, tag);
  struct stat st;
  return present(temp, st) && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         hdf5::stamp_of(temp.string()) == stamp;
}

}  // namespace

Status refuse_logs_without_files(const fs::path& path) {
  const auto files = store_files(path);
  struct stat st;
  if (!present(files[kArrayFile], st) && hdf5::journal::holds_records(files[1].string()))
    return fail(TimeSeriesError::store_exists(files[1].string()));
  if (present(files[kCatalog], st)) return {};
  if (regular_starting_with(files[3], {}, kWalHeader))
    return fail(TimeSeriesError::store_exists(files[3].string()));
  if (regular_starting_with(files[5], metadata::kJournalMagic, 0))
    return fail(TimeSeriesError::store_exists(files[5].string()));
  return {};
}

bool copy_stopped_between_its_files(const fs::path& path) {
  const auto files = store_files(path);
  if (!catalog_files_regular(files)) return false;
  struct stat cat;
  if (::stat(files[kCatalog].c_str(), &cat) != 0 || cat.st_nlink != 2) return false;
  const FileId catalog = FileId::of(cat);
  const std::string catalog_name = files[kCatalog].filename().string();
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(containing_dir(path), ec)) {
    const std::string name = entry.path().filename().string();
    const std::optional<std::string_view> tag =
        temporary_tag(name, catalog_name, kCopyTemporary, false);
    if (!tag || file_id(entry.path()) != catalog) continue;
    struct stat st;
    if (!present(entry.path(), st) || !S_ISREG(st.st_mode)) continue;
    const Result<std::optional<std::string>> stamp =
        MetadataStore::peek_generation(files[kCatalog]);
    return stamp && *stamp && temporary_array_file_with(path, *tag, **stamp);
  }
  return false;
}

namespace {

// Writes `text` at the start of the empty file `made` (at `path`) and puts
// it on the disk. Io naming `path`.
Status write_whole(const HeldFile& made, const fs::path& path, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(made.fd(), text.data() + done, text.size() - done,
                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      return fail(TimeSeriesError::io(
          fmt::format("cannot write {}: {}", path.string(), os_error(err).text()), err));
    }
    done += static_cast<size_t>(n);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  hdf5::journal::record_disk_event(hdf5::journal::DiskEvent{
      hdf5::journal::DiskEvent::Kind::Write, path.native(), 0, {bytes, text.size()}, {}});
  return sync_file(path);
}

// The text of a placeholder: this head, then its call's tag and the digest
// of its catalog ("none" without one), a line each. Short enough for one
// sector, so that no power cut leaves half of it.
constexpr std::string_view kPlaceholderHead =
    "kestrava placeholder: what a copy or an overwrite that was stopped left in the place of a "
    "store's array file; the next Store.create at this path replaces it\n";

std::string placeholder_text(const Placeholder& mark) {
  return fmt::format("{}call {}\ncatalog {}\n", kPlaceholderHead, mark.tag,
                     mark.catalog.value_or("none"));
}

// The placeholder `text` spells, if it is one's text exactly.
std::optional<Placeholder> parse_placeholder(std::string_view text) {
  if (!text.starts_with(kPlaceholderHead)) return std::nullopt;
  text.remove_prefix(kPlaceholderHead.size());
  constexpr std::string_view kCall = "call ";
  constexpr std::string_view kCatalogLine = "\ncatalog ";
  if (!text.starts_with(kCall)) return std::nullopt;
  text.remove_prefix(kCall.size());
  Placeholder mark{std::string(text.substr(0, kCallTagSize)), std::nullopt};
  if (!is_call_tag(mark.tag)) return std::nullopt;
  text.remove_prefix(kCallTagSize);
  if (!text.starts_with(kCatalogLine) || !text.ends_with('\n')) return std::nullopt;
  text.remove_prefix(kCatalogLine.size());
  text.remove_suffix(1);
  if (text == "none") return mark;
  const Result<ContentHash> digest = hash::parse_hex_hash(text);
  if (!digest || text != hash::hash_hex(*digest)) return std::nullopt;
  mark.catalog = std::string(text);
  return mark;
}

// Whether the catalog of the store at `path` may lie beside the placeholder
// `mark` in a call's leftovers: none is there, or, byte for byte, the one it
// names, or one that holds nothing. Anyone else's catalog stays.
bool goes_with(const Placeholder& mark, const fs::path& path) {
  const fs::path catalog = catalog_file(path);
  struct stat st;
  if (::stat(catalog.c_str(), &st) != 0) return errno == ENOENT;
  if (mark.catalog && digest_of_file(catalog) == mark.catalog) return true;
  const Result<bool> blank = catalog_holds_nothing(path);
  return blank && *blank;
}

}  // namespace

std::optional<std::string> digest_of(int fd) {
  hash::Sha256 sha;
  std::vector<uint8_t> chunk(1 << 20);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(chunk.data(), static_cast<size_t>(n));
    at += n;
  }
  return hash::hash_hex(sha.finish());
}

std::optional<std::string> digest_of_file(const fs::path& path) {
  const hdf5::journal::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  return digest_of(fd.get());
}

std::optional<Placeholder> placeholder_at(const fs::path& path) {
  struct stat st;
  const size_t longest = kPlaceholderHead.size() + 128;
  if (!present(path, st) || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<size_t>(st.st_size) > longest)
    return std::nullopt;
  const hdf5::journal::Fd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  std::string text(longest + 1, '\0');
  const ssize_t got = ::pread(fd.get(), text.data(), text.size(), 0);
  if (got < 0) return std::nullopt;
  text.resize(static_cast<size_t>(got));
  return parse_placeholder(text);
}

Result<HeldFile> make_placeholder(const fs::path& path, const FileAccess& access,
                                  const Placeholder& mark) {
  KESTRAVA_TRY(HeldFile made, make_empty_file(path, access));
  const std::string text = placeholder_text(mark);
  Status written = write_whole(made, path, text);
  if (written) written = sync_parent_dir(path);
  if (!written) {
    (void)remove_if_same(path, made.id());
    return fail(std::move(written).error());
  }
  return made;
}

Result<TakenFile> put_placeholder_in_place(const fs::path& path, const FileId& file,
                                           bool follow_links, const fs::path& temp,
                                           const FileAccess& access, const Placeholder& mark) {
  KESTRAVA_TRY(HeldFile made, make_placeholder(temp, access, mark));
  if (Status put = rename_over(temp, path, file, follow_links); !put) {
    (void)remove_if_same(temp, made.id());
    return fail(std::move(put).error());
  }
  KESTRAVA_TRY_VOID(sync_parent_dir(path));
  return TakenFile{path, std::move(made), false};
}

Result<bool> killed_create_leftovers(const fs::path& path, MakingCall call) {
  KESTRAVA_TRY_VOID(refuse_logs_without_files(path));
  const auto files = store_files(path);
  if (!file_exists(files[kArrayFile])) {
    if (!file_exists(files[kCatalog])) return false;
    if (copy_stopped_between_its_files(path)) return true;
    return fail(TimeSeriesError::store_exists(files[kCatalog].string()));
  }
  const auto exists = [&] { return fail(TimeSeriesError::store_exists(path.string())); };
  // Without a catalog, what is in the way is the array file alone: the
  // refusal says what it is.
  struct stat catalog_st;
  const bool catalog_there = present(files[kCatalog], catalog_st);
  const auto array_file_in_the_way = [&] {
    return catalog_there ? exists() : fail(found_without_catalog(path, call));
  };
  // A create makes regular files; a link, a directory or a device at any of
  // the names was put there by someone else.
  for (const fs::path& f : files)
    if (struct stat st; present(f, st) && !S_ISREG(st.st_mode))
      return f == path ? array_file_in_the_way() : exists();
  if (const std::optional<Placeholder> mark = placeholder_at(path)) {
    if (!goes_with(*mark, path))
      return fail(TimeSeriesError::store_exists(files[kCatalog].string()));
    return true;
  }
  if (!hdf5::holds_nothing(path.string())) return array_file_in_the_way();
  if (catalog_there) {
    const Result<bool> blank = catalog_holds_nothing(path);
    if (!blank || !*blank) return exists();
  }
  return true;
}

Status refuse_dangling_links(const fs::path& path) {
  for (const fs::path& f : store_files(path)) {
    struct stat st;
    if (!present(f, st) || !S_ISLNK(st.st_mode) || file_exists(f)) continue;
    std::error_code ec;
    const fs::path target = fs::read_symlink(f, ec);
    return fail(TimeSeriesError::io(
        fmt::format("cannot create store {}: {} is a symbolic link to {}, which does not exist",
                    path.string(), f.string(), ec ? std::string("?") : target.string()),
        EEXIST));
  }
  return {};
}

namespace {

// Which file of its store each of store_files() is, for a refusal's words.
constexpr WhichFile kWhich[] = {WhichFile::ArrayFile,  WhichFile::Journal,
                                WhichFile::Catalog,    WhichFile::CatalogLog,
                                WhichFile::CatalogLog, WhichFile::CatalogLog};

using TakenStoreFiles = std::array<std::optional<TakenFile>, 6>;

// A log of the catalog of the store `shown` that this process may not open
// to test its lock (`why`, take_file's refusal), as another user's SQLite
// program leaves one beside a catalog: SQLite's own locks on the catalog
// tell whether a program has it, and with it the log, open ("in use"). No
// program having it, a log that holds nothing (a "-shm", an index SQLite
// rebuilds, or an empty "-wal" or rollback journal) is taken by its
// identity; one that holds anything keeps the refusal `why`.
Result<std::optional<TakenFile>> take_unopenable_log(const fs::path& log,
                                                     const TimeSeriesError& why,
                                                     const fs::path& shown) {
  if (why.code() != EACCES && why.code() != EPERM) return fail(untested_refusal(shown, why));
  KESTRAVA_TRY_VOID(refuse_other_connections(shown));
  struct stat st;
  if (::lstat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<TakenFile>();
  if (st.st_size != 0 && !log.native().ends_with("-shm")) {
    // A rollback journal is told as such: whose, and what lets the call in.
    if (log.native().ends_with("-journal"))
      if (std::optional<TimeSeriesError> journal = journal_in_the_way(shown))
        return fail(std::move(*journal));
    return fail(untested_refusal(shown, why));
  }
  TakenFile taken{log, HeldFile(), false};
  taken.unheld = FileId::of(st);
  return std::optional<TakenFile>(std::move(taken));
}

// Each of the store's `files` at the places `which` that is there, taken
// (take_file) before anything is deleted and held until it is gone: a
// refusal (held_refusal, untested_refusal) naming the store `shown` where
// another process holds one or the lock of one cannot be tested, nothing
// kept then (a catalog's log this process may not open is told by the
// catalog's own locks instead: take_unopenable_log). The array file and the
// catalog are taken by whatever name leads to them, their logs as files of
// their own.
Result<TakenStoreFiles> take_store_files(const std::array<fs::path, 6>& files,
                                         std::span<const size_t> which, const fs::path& shown) {
  // The catalog's descriptors taken here and closed once they are gone
  // would cancel the locks of a connection of this process to it.
  KESTRAVA_TRY_VOID(refuse_connections_of_this_process(shown));
  TakenStoreFiles taken;
  for (size_t i : which) {
    Result<Take> take = take_file(files[i], i == kArrayFile || i == kCatalog);
    if (!take && kWhich[i] == WhichFile::CatalogLog) {
      KESTRAVA_TRY(taken[i], take_unopenable_log(files[i], take.error(), shown));
      continue;
    }
    if (!take) return fail(untested_refusal(shown, take.error()));
    if (take->held_elsewhere) return fail(held_refusal(shown, files[i], kWhich[i]));
    taken[i] = std::move(take->taken);
  }
  return taken;
}

// Deletes the taken file at `at` of `taken` with its taken logs at `logs`
// (remove_with_logs); where the file is not there, its logs alone. With
// `check`, only finds out whether it could (check_removable).
Status remove_half(const TakenStoreFiles& taken, size_t at, std::span<const size_t> logs,
                   bool cut_first, bool check = false) {
  std::vector<const TakenFile*> there;
  for (size_t i : logs)
    if (taken[i]) there.push_back(&*taken[i]);
  if (taken[at])
    return check ? check_removable(*taken[at], there, cut_first)
                 : remove_with_logs(*taken[at], there, cut_first);
  for (const TakenFile* log : there)
    KESTRAVA_TRY_VOID(check ? check_removable(*log, {}, false) : remove_taken(*log));
  return {};
}

// The catalog of the store whose files `taken` holds, with its logs and
// rollback journal, never leaving one without the catalog (remove_half).
// Cut to nothing first only beside an array file: a catalog alone is a
// copy's, whose mark is its stamp and rows, and which holds them without its
// logs.
Status remove_catalog_half(const TakenStoreFiles& taken, bool beside_array_file) {
  return remove_half(taken, kCatalog, kCatalogCompanions, beside_array_file);
}

}  // namespace

Status remove_store_files(const fs::path& path, const std::optional<FileAccess>& overwrite) {
  const auto files = store_files(path);
  // Every file that goes is taken before the first goes, and held until it
  // is gone: a process that made one since the test is never robbed of it.
  constexpr size_t kAll[] = {kArrayFile, kJournal, kCatalog, 3, 4, 5};
  KESTRAVA_TRY(TakenStoreFiles taken, take_store_files(files, kAll, path));
  // A program that opened the catalog before reads it alone afterwards.
  KESTRAVA_TRY_VOID(retire_catalog(path));
  // A stopped copy's catalog under its temporary name is a second name of
  // the catalog taken above.
  std::vector<const TakenFile*> held;
  for (const std::optional<TakenFile>& t : taken)
    if (t) held.push_back(&*t);
  const std::vector<TakenFile> copies =
      stale_temporaries(path, {kCopyTemporary, kOverwriteTemporary}, held);
  // The store being overwritten becomes leftovers in one step, before
  // anything of it goes: with its catalog gone first, its array file alone
  // would be a store without its catalog, which no create may take.
  // The array file the placeholder takes the place of, held to the end.
  std::optional<TakenFile> replaced;
  constexpr size_t kJournalOnly[] = {kJournal};
  if (overwrite && taken[kArrayFile] && !placeholder_at(path)) {
    // Nothing is taken back once the placeholder is there: every deletion
    // after it is tried first.
    KESTRAVA_TRY_VOID(remove_half(taken, kCatalog, kCatalogCompanions, true, true));
    KESTRAVA_TRY_VOID(remove_half(taken, kArrayFile, kJournalOnly, false, true));
    const std::string tag = temp_tag();
    std::optional<std::string> catalog;
    if (taken[kCatalog]) {
      // Read through the hold: the bytes of the file taken, which no one
      // writes while it is held.
      catalog = taken[kCatalog]->file.held() ? digest_of(taken[kCatalog]->file.fd())
                                             : std::nullopt;
      if (!catalog)
        return fail(TimeSeriesError::io(
            fmt::format("cannot read {} before it is replaced", files[kCatalog].string()), EIO));
    }
    KESTRAVA_TRY(TakenFile mark,
                 put_placeholder_in_place(path, taken[kArrayFile]->id(),
                                          taken[kArrayFile]->followed,
                                          temporary_path(path, kOverwriteTemporary, tag),
                                          *overwrite, Placeholder{tag, catalog}));
    replaced = std::exchange(taken[kArrayFile], std::move(mark));
  }
  KESTRAVA_TRY_VOID(remove_catalog_half(taken, taken[kArrayFile].has_value()));
  KESTRAVA_TRY_VOID(remove_half(taken, kArrayFile, kJournalOnly, true));
  return remove_files(copies);
}

Status remove_catalog_files(const fs::path& path) {
  KESTRAVA_TRY_VOID(refuse_held_files(path, path));
  const auto files = store_files(path);
  KESTRAVA_TRY(const TakenStoreFiles taken, take_store_files(files, kCatalogFiles, path));
  KESTRAVA_TRY_VOID(retire_catalog(path));
  return remove_catalog_half(taken, file_exists(files[kArrayFile]));
}

StoreAccess StoreAccess::replacing(const fs::path& path) {
  const std::optional<FileAccess> array_file = FileAccess::of_file(path);
  const std::optional<FileAccess> catalog = FileAccess::of_file(catalog_file(path));
  const FileAccess either = array_file ? *array_file : catalog.value_or(FileAccess::fresh());
  return StoreAccess{array_file.value_or(either), catalog.value_or(either)};
}

StoreAccess StoreAccess::made_from(const fs::path& source) {
  const auto from = [](const fs::path& half) -> std::optional<FileAccess> {
    struct stat st;
    if (::stat(half.c_str(), &st) != 0) return std::nullopt;
    return FileAccess::from_source(st, access_acl_of(half));
  };
  const std::optional<FileAccess> array_file = from(source);
  if (!array_file) return StoreAccess{};
  return StoreAccess{*array_file, from(catalog_file(source)).value_or(*array_file)};
}

FileAccess StoreAccess::beside(const fs::path& path) {
  return FileAccess::of_file(path).value_or(FileAccess::fresh());
}

Status clear_for_new_store(const fs::path& path, bool leftovers) {
  if (!leftovers) return remove_stale_temporaries(path, {kCopyTemporary, kOverwriteTemporary});
  Status cleared = remove_store_files(path);
  // What looked like leftovers is another process's store, being made there
  // by a call that this one missed at the path's lock.
  if (!cleared && is_in_use(cleared.error()))
    return fail(TimeSeriesError::store_of_another_process(path.string()));
  return cleared;
}

NewStoreFiles::NewStoreFiles(const fs::path& path) : paths_(store_files(path)) {}

void NewStoreFiles::note_array_file(HeldFile file, const std::optional<FileId>& journal) {
  if (file.held()) array_file_ = std::move(file);
  if (!journal || journal_) return;
  hdf5::journal::Fd pin(
      ::open(paths_[kJournal].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!pin.valid() || ::fstat(pin.get(), &st) != 0 || FileId::of(st) != *journal) return;
  journal_ = journal;
  journal_pin_ = std::move(pin);
}

Status NewStoreFiles::make_catalog(const FileAccess& access) {
  KESTRAVA_TRY(HeldFile made, make_empty_file(paths_[kCatalog], access));
  catalog_id_ = made.id();
  catalog_ = std::move(made);
  return {};
}

void NewStoreFiles::let_go_of_catalog() { catalog_.release(); }

void NewStoreFiles::remove_new() {
  const auto still_there = [&](size_t at, const std::optional<FileId>& made) {
    struct stat st;
    return made && ::lstat(paths_[at].c_str(), &st) == 0 && FileId::of(st) == *made;
  };
  // Another process that opened the store meanwhile (one that missed this
  // call at the path's lock where no lock is kept) keeps it: what it has
  // open is not deleted under it, nor is anything when that cannot be told.
  // (A catalog another process holds at the name is that process's, and
  // keeps nothing of this call's.)
  const auto held_elsewhere = [&](size_t at, bool follow) {
    const Result<bool> held = held_by_another_process(paths_[at], follow);
    return !held || *held;
  };
  const std::optional<FileId> array_file =
      array_file_.held() ? std::optional<FileId>(array_file_.id()) : std::nullopt;
  if (still_there(kArrayFile, array_file) &&
      (held_elsewhere(kArrayFile, true) || held_elsewhere(kJournal, false)))
    return;
  if (still_there(kCatalog, catalog_id_)) {
    // The logs beside the catalog this call made are that catalog's.
    for (size_t i : kCatalogCompanions)
      if (Result<Take> log = take_file(paths_[i], false); log && log->taken)
        (void)remove_taken(*log->taken);
    (void)remove_if_same(paths_[kCatalog], *catalog_id_);
  }
  if (journal_) (void)remove_if_same(paths_[kJournal], *journal_);
  if (array_file_.held()) (void)remove_if_same(paths_[kArrayFile], array_file_.id());
  catalog_.release();
  array_file_.release();
}

}  // namespace kestrava::store
