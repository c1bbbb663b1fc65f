#include "storage/hdf5/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/hdf5/backend.h"
#include "storage/hdf5/file.h"
#include "storage/hdf5/handle.h"
#include "testing/temp_dir.h"
#include "types/hash.h"

namespace kestrava::hdf5::journal {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

Fd open_fd(const fs::path& p, int flags) { return Fd(::open(p.c_str(), flags | O_CLOEXEC, 0644)); }

// A plain file written through a Writer the way the driver does it: the
// journal first, then the file.
class Journalled {
 public:
  explicit Journalled(fs::path file) : file_(std::move(file)) {
    Fd journal = std::move(open_locked(file_.native(), true, false).value());
    EXPECT_TRUE(roll_back_locked(file_.native(), journal.get()));
    fd_ = open_fd(file_, O_RDWR);
    writer_ = std::move(Writer::start(file_.native(), std::move(journal), fd_.get()).value());
  }
  void write(uint64_t offset, const std::string& bytes, bool repeated = false) {
    auto span = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(writer_->before_write(offset, span, repeated));
    ASSERT_EQ(::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
  }
  void truncate(uint64_t size) {
    ASSERT_TRUE(writer_->before_truncate(size));
    ASSERT_EQ(::ftruncate(fd_.get(), static_cast<off_t>(size)), 0);
  }
  void commit() {
    struct stat st;
    ::fstat(fd_.get(), &st);
    ASSERT_TRUE(writer_->commit(static_cast<uint64_t>(st.st_size)));
  }
  Writer& writer() { return *writer_; }

 private:
  fs::path file_;
  Fd fd_;
  std::unique_ptr<Writer> writer_;
};

// What a rollback of the file as it stands gives, done on copies; and what a
// read-only view of it shows.
struct Outcome {
  std::string rolled_back;
  std::string viewed;
};

Outcome outcome(const fs::path& file, const fs::path& scratch) {
  const fs::path copy = scratch / "copy";
  write_bytes(copy, read_bytes(file));
  write_bytes(journal_path(copy.native()), read_bytes(journal_path(file.native())));
  // The copy is a file of its own: its journal names the original's inode.
  Outcome out;
  {
    Fd jfd = open_fd(journal_path(file.native()), O_RDONLY);
    Contents c = read_contents(jfd.get(), journal_path(file.native())).value();
    std::string viewed = read_bytes(file);
    Fd view_fd = open_fd(journal_path(file.native()), O_RDONLY);
    auto view = View::read(file.native(), view_fd).value();
    if (view) {
      viewed.resize(view->size(), '\0');
      EXPECT_TRUE(view->overlay(0, std::span(reinterpret_cast<uint8_t*>(viewed.data()), viewed.size())));
    }
    out.viewed = viewed;
    Fd cj = open_fd(journal_path(copy.native()), O_RDWR);
    EXPECT_TRUE(apply(copy.native(), cj.get(), c));
  }
  out.rolled_back = read_bytes(copy);
  return out;
}

std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Random writes inside, across and past the size at the last commit, rewrites
// of bytes already saved, writes that change only a few bytes, large blocks
// written again and again at one place with a few bytes changed (as the
// library writes a group's heap at every flush; the writer keeps them to
// compare with), writes and cuts that overlap such a block, growth, and
// commits: after every step both the rollback and the read-only view give the
// file as it stood at the last commit.
TEST(Journal, RollbackAndViewGiveTheFileOfTheLastCommitAfterAnyWrites) {
  testing::TempDir dir;
  std::mt19937_64 rng(20261215);
  const fs::path file = dir.file("f");
  write_bytes(file, random_bytes(rng, 300'000));
  Journalled j(file);
  std::string committed = read_bytes(file);
  size_t steps_with_records = 0;
  constexpr uint64_t kBlocks[] = {10'000, 150'000};
  constexpr size_t kBlockSize = 80'000;
  for (int step = 0; step < 600; ++step) {
    const uint64_t size = fs::file_size(file);
    const int what = static_cast<int>(rng() % 13);
    if (what >= 10) {
      // One of the large blocks, as it stands, with a few bytes changed.
      const uint64_t at = kBlocks[rng() % 2];
      std::string block = read_bytes(file).substr(std::min<uint64_t>(at, size));
      block.resize(kBlockSize, '\0');
      for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k)
        block[rng() % kBlockSize] = static_cast<char>(rng() & 0xff);
      j.write(at, block, true);
    } else if (what < 6) {
      const uint64_t offset = rng() % (size + 2000);
      const size_t len = 1 + rng() % (what == 0 ? 40'000 : 700);
      std::string bytes = random_bytes(rng, len);
      if (what >= 3) {
        // Mostly the bytes that are there, a few changed: what the library
        // does when it writes a block back after touching one field.
        std::string old = read_bytes(file).substr(std::min<uint64_t>(offset, size));
        old.resize(len, '\0');
        for (size_t k = 0; k < len; ++k)
          if (rng() % 97 != 0) bytes[k] = old[k];
      }
      j.write(offset, bytes, rng() % 2 == 0);
    } else if (what < 8) {
      j.truncate(rng() % (size + 1000));
    } else if (what == 8) {
      j.commit();
      committed = read_bytes(file);
    } else {
      j.write(size, random_bytes(rng, 1 + rng() % 3000));  // growth only
    }
    {
      Fd jfd = open_fd(journal_path(file.native()), O_RDONLY);
      if (!read_contents(jfd.get(), journal_path(file.native())).value().records.empty())
        ++steps_with_records;
    }
    const Outcome o = outcome(file, dir.path());
    ASSERT_EQ(o.rolled_back, committed) << "step " << step;
    ASSERT_EQ(o.viewed, committed) << "step " << step;
  }
  EXPECT_GT(steps_with_records, 100u);
}

TEST(Journal, OnlyTheSpansAWriteChangesAreSaved) {
  testing::TempDir dir;
  const fs::path file = dir.file("f");
  write_bytes(file, std::string(1 << 20, 'a'));
  const Stats before = stats();
  Journalled j(file);
  // A whole block written back with two bytes changed far apart.
  std::string block(1 << 20, 'a');
  block[1000] = 'b';
  block[900'000] = 'c';
  j.write(0, block);
  EXPECT_EQ(stats().records - before.records, 2u);
  EXPECT_EQ(stats().bytes - before.bytes, 2u);
  // Changed whole: the rest is saved, in the three spans around those two,
  // and no byte twice.
  j.write(0, std::string(1 << 20, 'd'));
  const Stats after = stats();
  EXPECT_EQ(after.records - before.records, 5u);
  EXPECT_EQ(after.bytes - before.bytes, 1u << 20);
  j.commit();
  const Stats committed = stats();
  EXPECT_EQ(committed.commits - after.commits, 1u);
  // A commit starts afresh: the same block changed again is saved again.
  j.write(0, std::string(10, 'e'));
  EXPECT_EQ(stats().records - committed.records, 1u);
  EXPECT_EQ(stats().bytes - committed.bytes, 10u);
}

// A journal is read up to the first record that does not verify.
TEST(Journal, ReadingStopsAtATornOrStaleRecord) {
  testing::TempDir dir;
  const fs::path file = dir.file("f");
  const std::string original(4096, 'o');
  write_bytes(file, original);
  const fs::path jp = journal_path(file.native());
  {
    Journalled j(file);
    j.write(0, std::string(100, 'x'));
    j.write(1000, std::string(100, 'y'));
    j.write(2000, std::string(100, 'z'));
  }
  const std::string whole = read_bytes(jp);
  auto records_of = [&](const std::string& journal) {
    write_bytes(jp, journal);
    Fd fd = open_fd(jp, O_RDONLY);
    auto c = read_contents(fd.get(), jp.native());
    EXPECT_TRUE(c);
    return c ? std::optional<Contents>(*c) : std::nullopt;
  };
  constexpr size_t kHeader = 48, kRecord = 32 + 100;
  struct Case {
    const char* what;
    std::string journal;
    bool hot;
    size_t records;
  };
  std::string flipped = whole;
  flipped[kHeader + kRecord + 40] ^= 1;  // a byte of the second record's old bytes
  std::string torn_header = whole.substr(0, 20) + std::string(whole.size() - 20, '\0');
  const Case cases[] = {
      {"whole", whole, true, 3},
      {"empty", "", false, 0},
      {"header only", whole.substr(0, kHeader), true, 0},
      {"torn header", torn_header, false, 0},
      {"last record cut short", whole.substr(0, whole.size() - 10), true, 2},
      {"a byte of a record changed", flipped, true, 1},
      {"garbage after the records", whole + std::string(200, '\x5a'), true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto contents = records_of(c.journal);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->hot, c.hot);
    EXPECT_EQ(contents->records.size(), c.records);
  }
  // A record of an earlier epoch stays behind a commit and never verifies.
  write_bytes(jp, whole);
  {
    Journalled j(file);  // rolls back, then starts afresh
    EXPECT_EQ(read_bytes(file), original);
    j.write(0, std::string(10, 'q'));
    j.commit();
  }
  Fd fd = open_fd(jp, O_RDONLY);
  EXPECT_FALSE(fs::exists(jp) && read_contents(fd.get(), jp.native()).value().records.size() > 0);
}

TEST(Journal, ARecordPastTheSizeAtTheLastFlushIsRefused) {
  testing::TempDir dir;
  const fs::path file = dir.file("f");
  write_bytes(file, std::string(100, 'o'));
  const fs::path jp = journal_path(file.native());
  {
    Journalled j(file);
    j.write(10, std::string(5, 'x'));
  }
  // Rewrite the record to claim bytes 90..110 of a 100-byte file, with a
  // checksum that holds.
  std::string bytes = read_bytes(jp);
  const uint64_t salt = [&] {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[8 + i]);
    return v;
  }();
  std::string old(20, 'o');
  auto put = [&](size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  bytes.resize(48 + 32);
  put(48 + 8, 90);
  put(48 + 16, old.size());
  hash::Sha256 sha;
  sha.update_u64(salt);
  sha.update_u64(90);
  sha.update_u64(old.size());
  sha.update(old.data(), old.size());
  const ContentHash h = sha.finish();
  uint64_t sum = 0;
  for (int i = 7; i >= 0; --i) sum = (sum << 8) | h.bytes[i];
  put(48 + 24, sum);
  bytes += old;
  write_bytes(jp, bytes);
  const std::string before = read_bytes(file);
  auto rolled = roll_back(file.native());
  ASSERT_FALSE(rolled);
  EXPECT_TRUE(rolled.error().is(TimeSeriesError::Kind::IntegrityError));
  EXPECT_NE(rolled.error().text().find("past the file's size 100"), std::string::npos);
  EXPECT_EQ(read_bytes(file), before);
}

// A journal left beside a path whose file was replaced since (an inode of
// its own) is never applied to the newcomer.
TEST(Journal, AJournalOfAReplacedFileIsDroppedUnapplied) {
  testing::TempDir dir;
  const fs::path file = dir.file("f");
  write_bytes(file, std::string(1000, 'o'));
  {
    Journalled j(file);
    j.write(0, std::string(500, 'x'));
  }
  const fs::path other = dir.file("other");
  write_bytes(other, std::string(2000, 'n'));
  fs::rename(other, file);
  auto rolled = roll_back(file.native());
  ASSERT_TRUE(rolled);
  EXPECT_EQ(*rolled, 0u);
  EXPECT_EQ(read_bytes(file), std::string(2000, 'n'));
  EXPECT_EQ(fs::file_size(journal_path(file.native())), 0u);
}

TEST(Journal, AJournalOfAReplacedFileIsNotLaidOverTheNewcomer) {
  testing::TempDir dir;
  const fs::path file = dir.file("f");
  write_bytes(file, std::string(1000, 'o'));
  {
    Journalled j(file);
    j.write(0, std::string(500, 'x'));
  }
  const fs::path other = dir.file("other");
  write_bytes(other, std::string(2000, 'n'));
  fs::rename(other, file);
  Fd fd = open_fd(journal_path(file.native()), O_RDONLY);
  auto view = View::read(file.native(), fd);
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, nullptr);
}

// --- through HDF5 ---------------------------------------------------------------

void make_array_file(const fs::path& p) {
  EXPECT_TRUE(Hdf5Backend::create(p.native(), CompressionPolicy::none()));
}

TEST(JournalDriver, AnOpenThatWritesNothingLeavesTheFileByteForByte) {
  testing::TempDir dir;
  const fs::path p = dir.file("a.h5");
  make_array_file(p);
  // Bytes past the library's end of allocation, as a killed writer without
  // the journal could leave them: a read-write open and close used to cut
  // them off.
  {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << std::string(3000, '\x42');
  }
  const std::string before = read_bytes(p);
  {
    Guard g;
    auto file = open_file(p.native(), false);
    ASSERT_TRUE(file);
    EXPECT_TRUE(fs::exists(journal_path(p.native())));
  }
  EXPECT_EQ(read_bytes(p), before);
  EXPECT_FALSE(fs::exists(journal_path(p.native())));
}

TEST(JournalDriver, AFlushedFileClosesAsPlainHdf5WithNothingBesideIt) {
  testing::TempDir dir;
  const fs::path p = dir.file("a.h5");
  make_array_file(p);
  {
    Guard g;
    File file = open_file(p.native(), false).value();
    Group root = open_group(file.get(), "/").value();
    ASSERT_TRUE(create_group(root.get(), "extra"));
    ASSERT_TRUE(flush(file));
  }
  EXPECT_FALSE(fs::exists(journal_path(p.native())));
  Guard g;
  // The library's own driver reads it.
  File plain(H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  ASSERT_TRUE(plain.valid());
  EXPECT_TRUE(open_group(plain.get(), "extra"));
}

// Runs `work` in a child; its exit status (-1 when it died otherwise).
template <class F>
int in_child(F work) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A file another process writes: no open of it proceeds, reading included
// (the journal it holds locked could change under the reader).
TEST(JournalDriver, AFileAnotherProcessWritesIsRefusedNamingIt) {
  testing::TempDir dir;
  const fs::path p = dir.file("a.h5");
  make_array_file(p);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    Guard g;
    auto file = open_file(p.native(), false);
    char c = file ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  for (bool read_only : {true, false}) {
    Guard g;
    auto file = open_file(p.native(), read_only);
    ASSERT_FALSE(file) << read_only;
    EXPECT_TRUE(file.error().is(TimeSeriesError::Kind::Io)) << file.error().to_string();
    EXPECT_NE(file.error().text().find("in use by another process"), std::string::npos);
    EXPECT_NE(file.error().text().find(p.native()), std::string::npos);
  }
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(writer, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// A writer without permission to make the journal beside the file is told
// so, and leaves nothing behind.
TEST(JournalDriver, AJournalThatCannotBeMadeIsNamed) {
  testing::TempDir dir;
  const fs::path sub = dir.file("ro");
  fs::create_directory(sub);
  const fs::path p = sub / "a.h5";
  make_array_file(p);
  fs::permissions(p, fs::perms::all);
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  fs::permissions(dir.path(), fs::perms::all);
  const std::string before = read_bytes(p);
  const int code = in_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 20;
    Guard g;
    auto file = open_file(p.native(), false);
    if (file) return 10;
    if (!file.error().is(TimeSeriesError::Kind::Io) || file.error().code() != EACCES) return 11;
    if (file.error().text().find(journal_path(p.native())) == std::string::npos) return 12;
    // Reading needs no journal.
    if (!open_file(p.native(), true)) return 13;
    return 0;
  });
  fs::permissions(sub, fs::perms::all);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_bytes(p), before);
  EXPECT_FALSE(fs::exists(journal_path(p.native())));
}

}  // namespace
}  // namespace kestrava::hdf5::journal
