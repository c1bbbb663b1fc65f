#include "storage/hdf5/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "held_file.h"

#include "storage/hdf5/backend.h"
#include "storage/hdf5/file.h"
#include "storage/hdf5/handle.h"
#include "storage/hdf5/journal_driver.h"
#include "testing/holder.h"
#include "testing/temp_dir.h"
#include "testing/users.h"
#include "types/hash.h"

namespace kestrava::hdf5::journal {
namespace {

namespace fs = std::filesystem;

using testing::read_bytes;

// Writes over the file at `p` in place (the same inode), as `cp` onto an
// existing file does.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

Fd open_fd(const fs::path& p, int flags) { return Fd(::open(p.c_str(), flags | O_CLOEXEC, 0644)); }

fs::path jpath(const fs::path& file) { return journal_path(file.native()); }

// A plain file written through a Writer the way the driver does it.
class Journalled {
 public:
  explicit Journalled(fs::path file) : file_(std::move(file)) {
    writer_ = std::move(Writer::open(file_.native()).value());
  }
  void write(uint64_t offset, const std::string& bytes, bool repeated = false) {
    auto span = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(writer_->write(offset, span, repeated));
  }
  void truncate(uint64_t size) { ASSERT_TRUE(writer_->truncate(size)); }
  // Puts what is held on the disk, as a flush does before it commits.
  void settle(bool final = false) { ASSERT_TRUE(writer_->settle(final)); }
  void commit() { ASSERT_TRUE(writer_->commit()); }
  // The file as the writer's caller sees it.
  std::string contents() const {
    std::string bytes(writer_->size(), '\0');
    EXPECT_TRUE(writer_->read(0, std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size())));
    return bytes;
  }
  uint64_t size() const { return writer_->size(); }
  Writer& writer() { return *writer_; }

 private:
  fs::path file_;
  std::unique_ptr<Writer> writer_;
};

// Copies the file and its journal into `dir` as files of their own (new
// inodes), as cp, rsync or a restored backup does.
fs::path copy_with_journal(const fs::path& file, const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path copy = dir / file.filename();
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  if (fs::exists(jpath(file)))
    fs::copy_file(jpath(file), jpath(copy), fs::copy_options::overwrite_existing);
  return copy;
}

// The file as the read-only view shows it.
std::string viewed(const fs::path& file) {
  std::string bytes = read_bytes(file);
  Fd file_fd = open_fd(file, O_RDONLY);
  Fd journal = open_fd(jpath(file), O_RDONLY);
  if (!journal.valid()) return bytes;
  auto view = View::read(file_fd.get(), file.native(), journal, jpath(file).native());
  EXPECT_TRUE(view) << view.error().to_string();
  if (view && *view) {
    bytes.resize((*view)->size(), '\0');
    auto out = std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    EXPECT_TRUE((*view)->overlay(0, out));
  }
  return bytes;
}

// What a rollback of a copy of the file as it stands gives (the journal
// belongs to the copy by what it holds), and what a read-only view of the
// original shows.
struct Outcome {
  std::string rolled_back;
  std::string viewed;
};

Outcome outcome(const fs::path& file, const fs::path& scratch) {
  const fs::path copy = copy_with_journal(file, scratch / "copy");
  Outcome out;
  out.viewed = viewed(file);
  auto rolled = roll_back(copy.native());
  EXPECT_TRUE(rolled) << rolled.error().to_string();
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
// commits: after every step both the rollback of a copy and the read-only
// view give the file as it stood at the last commit.
TEST(Journal, RollbackOfACopyAndViewGiveTheFileOfTheLastCommitAfterAnyWrites) {
  testing::TempDir dir;
  std::mt19937_64 rng(20261215);
  const fs::path file = dir.file("f");
  write_bytes(file, random_bytes(rng, 300'000));
  Journalled j(file);
  std::string committed = read_bytes(file);
  size_t steps_with_records = 0, steps_overwritten = 0;
  constexpr uint64_t kBlocks[] = {10'000, 150'000};
  constexpr size_t kBlockSize = 80'000;
  for (int step = 0; step < 600; ++step) {
    const std::string now = j.contents();
    const uint64_t size = now.size();
    const int what = static_cast<int>(rng() % 14);
    if (what >= 10 && what < 13) {
      // One of the large blocks, as it stands, with a few bytes changed.
      const uint64_t at = kBlocks[rng() % 2];
      std::string block = now.substr(std::min<uint64_t>(at, size));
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
        std::string old = now.substr(std::min<uint64_t>(offset, size));
        old.resize(len, '\0');
        for (size_t k = 0; k < len; ++k)
          if (rng() % 97 != 0) bytes[k] = old[k];
      }
      j.write(offset, bytes, rng() % 2 == 0);
    } else if (what < 8) {
      j.truncate(rng() % (size + 1000));
    } else if (what == 8) {
      j.commit();
      committed = j.contents();
      ASSERT_EQ(read_bytes(file), committed) << "step " << step;
    } else if (what == 13) {
      // The held writes on the disk before the flush commits.
      j.settle();
    } else {
      j.write(size, random_bytes(rng, 1 + rng() % 3000));  // growth only
    }
    {
      Fd jfd = open_fd(jpath(file), O_RDONLY);
      if (!read_contents(jfd.get(), jpath(file)).value().records.empty()) ++steps_with_records;
    }
    if (read_bytes(file) != committed) ++steps_overwritten;
    const Outcome o = outcome(file, dir.path());
    ASSERT_EQ(o.rolled_back, committed) << "step " << step;
    ASSERT_EQ(o.viewed, committed) << "step " << step;
  }
  EXPECT_GT(steps_with_records, 100u);
  EXPECT_GT(steps_overwritten, 100u);
}

// A write below the size at the last flush is held until the flush: the
// file keeps its bytes, the caller reads its own, and a cut below that size
// reads as zeros where it is written past again.
TEST(Journal, WritesBelowTheLastFlushAreHeldUntilItAndReadBack) {
  testing::TempDir dir;
  const fs::path file = dir.file("f");
  write_bytes(file, std::string(10'000, 'o'));
  Journalled j(file);
  j.write(100, std::string(50, 'x'));
  j.write(9'990, std::string(20, 'y'));  // across the end: the part past it goes at once
  EXPECT_EQ(read_bytes(file), std::string(10'000, 'o') + std::string(10, 'y'));
  std::string want = std::string(100, 'o') + std::string(50, 'x') + std::string(9'840, 'o') +
                     std::string(20, 'y');
  EXPECT_EQ(j.contents(), want);
  j.truncate(5'000);
  j.write(6'000, std::string(10, 'z'));
  want = want.substr(0, 5'000) + std::string(1'000, '\0') + std::string(10, 'z');
  EXPECT_EQ(j.contents(), want);
  EXPECT_EQ(read_bytes(file).substr(0, 10'000), std::string(10'000, 'o'));
  j.commit();
  EXPECT_EQ(read_bytes(file), want);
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
  // The same bytes again change nothing: nothing is saved for them.
  j.write(0, std::string(1 << 20, 'd'), true);
  j.write(0, std::string(1 << 20, 'd'), true);
  EXPECT_EQ(stats().records - after.records, 0u);
  j.commit();
  const Stats committed = stats();
  EXPECT_EQ(committed.commits - after.commits, 1u);
  // A commit starts afresh: the same block changed again is saved again.
  j.write(0, std::string(10, 'e'));
  EXPECT_EQ(stats().records - committed.records, 1u);
  EXPECT_EQ(stats().bytes - committed.bytes, 10u);
}

// The layout the tests below take journals apart by.
constexpr size_t kHeader = 48, kHeaderArea = 96, kRecordHeader = 48;

// A journal is read up to where the disk stopped having it; a journal damaged
// where it was already on the disk is refused, since what follows the damage
// would be lost.
TEST(Journal, AJournalIsReadUpToWhereItEndsAndADamagedOneIsRefused) {
  testing::TempDir dir;
  const fs::path file = dir.file("f");
  const std::string original(4096, 'o');
  write_bytes(file, original);
  const fs::path jp = jpath(file);
  std::string synced, unsynced;
  {
    Journalled j(file);
    j.write(0, std::string(100, 'x'));
    j.write(1000, std::string(100, 'y'));
    j.write(2000, std::string(100, 'z'));
    j.settle();
    synced = read_bytes(jp);
    // Saved after the sync: not yet on the disk.
    j.write(3000, std::string(100, 'w'));
    j.write(3500, std::string(100, 'v'));
    unsynced = read_bytes(jp);
  }
  // Each write a Save record of its 100 old bytes; the flush one Wrote
  // record of the five sectors the writes touch, then the Synced mark.
  constexpr size_t kSave = kRecordHeader + 100, kWrote = kRecordHeader + 5 * 8;
  ASSERT_EQ(synced.size(), kHeaderArea + 3 * kSave + kWrote + kRecordHeader);
  ASSERT_EQ(unsynced.size(), synced.size() + 2 * kSave);
  struct Case {
    const char* what;
    std::string journal;
    bool damaged;
    bool hot;
    size_t records;
  };
  auto flipped = [](std::string s, size_t at) {
    s[at] ^= 1;
    return s;
  };
  auto zeroed = [](std::string s, size_t at, size_t n) {
    std::fill_n(s.begin() + static_cast<ptrdiff_t>(at), n, '\0');
    return s;
  };
  const size_t second = kHeaderArea + kSave;
  const size_t mark = synced.size() - kRecordHeader;
  const Case cases[] = {
      {"whole", unsynced, false, true, 6},
      {"empty", "", false, false, 0},
      {"headers only", synced.substr(0, kHeaderArea), false, true, 0},
      {"first header cut short", synced.substr(0, kHeader + 20), false, true, 0},
      {"first header cut short before one copy", synced.substr(0, 20), false, false, 0},
      {"first copy of the header damaged", flipped(synced, 30), false, true, 4},
      {"second copy of the header damaged", flipped(synced, kHeader + 30), false, true, 4},
      {"both copies damaged", flipped(flipped(synced, kHeader + 30), 30), true, false, 0},
      {"the Synced mark cut short", synced.substr(0, synced.size() - 4), false, true, 4},
      {"cut in the Wrote record", synced.substr(0, mark - 10), false, true, 3},
      {"a byte of the second Save record's old bytes", flipped(synced, second + kRecordHeader + 40),
       true, false, 0},
      {"a byte of the second Save record's length", flipped(synced, second + 16), true, false, 0},
      {"a byte of the Wrote record's hashes", flipped(synced, mark - 3), true, false, 0},
      {"a byte of the Synced mark", flipped(synced, mark + 20), false, true, 4},
      {"before the sync, the second Save record lost", zeroed(synced.substr(0, mark - kWrote),
                                                              second, kSave),
       false, true, 1},
      {"after the sync, the first of two Save records lost", zeroed(unsynced, synced.size(), kSave),
       false, true, 4},
      {"after the sync, a byte of a Save record", flipped(unsynced, synced.size() + 60), false,
       true, 4},
      {"garbage after the records", unsynced + std::string(200, '\x5a'), false, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(jp, std::ios::binary | std::ios::trunc) << c.journal;
    Fd fd = open_fd(jp, O_RDONLY);
    auto contents = read_contents(fd.get(), jp.native());
    if (c.damaged) {
      ASSERT_FALSE(contents);
      EXPECT_TRUE(contents.error().is(TimeSeriesError::Kind::IntegrityError));
      EXPECT_TRUE(contents.error().text().starts_with("the array file's journal " + jp.native()))
          << contents.error().text();
      continue;
    }
    ASSERT_TRUE(contents) << contents.error().to_string();
    EXPECT_EQ(contents->hot, c.hot);
    EXPECT_EQ(contents->records.size(), c.records);
  }
}

// A commit leaves the records of the epoch before it behind the new
// header, where they never verify again.
TEST(Journal, ARecordOfAnEarlierEpochNeverAppliesAgain) {
  testing::TempDir dir;
  const fs::path file = dir.file("f");
  write_bytes(file, std::string(4096, 'o'));
  Journalled j(file);
  j.write(0, std::string(300, 'x'));
  j.write(1000, std::string(300, 'y'));
  j.commit();
  j.write(3000, std::string(10, 'q'));
  const std::string committed_then = std::string(300, 'x') + std::string(700, 'o') +
                                     std::string(300, 'y') + std::string(4096 - 1300, 'o');
  Fd fd = open_fd(jpath(file), O_RDONLY);
  EXPECT_EQ(read_contents(fd.get(), jpath(file)).value().records.size(), 1u);
  const fs::path copy = copy_with_journal(file, dir.file("c"));
  ASSERT_TRUE(roll_back(copy.native()));
  EXPECT_EQ(read_bytes(copy), committed_then);
}

uint64_t le64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
void put_le64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
uint64_t sha64(const std::vector<std::string_view>& parts) {
  hash::Sha256 sha;
  for (std::string_view p : parts) sha.update(p.data(), p.size());
  const ContentHash h = sha.finish();
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | h.bytes[i];
  return v;
}
std::string le(uint64_t v) {
  std::string s(8, '\0');
  put_le64(s, 0, v);
  return s;
}

// Both copies of a header that verifies, as a forger who knows the format
// would write them.
std::string forged_header(uint64_t salt, uint64_t base, uint64_t fingerprint) {
  std::string h = "KVJRNL03" + le(salt) + le(base) + le(fingerprint) + le(0);
  h += le(sha64({h}));
  return h + h;
}

// A record head claiming `kind`, `offset`, `length` and `synced`, with the
// checksum of `payload` (which may be other than what follows it).
std::string forged_head(uint64_t salt, uint32_t kind, uint64_t offset, uint64_t length,
                        uint64_t synced, const std::string& payload) {
  std::string r = "KVRC" + std::string(4, '\0');
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<char>(kind >> (8 * i));
  r += le(offset) + le(length) + le(synced) + le(sha64({le(salt), payload}));
  return r + le(sha64({le(salt), r}));
}

// A record that verifies under `salt`.
std::string forged_record(uint64_t salt, uint32_t kind, uint64_t offset, uint64_t length,
                          const std::string& payload) {
  return forged_head(salt, kind, offset, length, 0, payload) + payload;
}

TEST(Journal, ARecordThatDoesNotFitItsHeaderIsRefused) {
  testing::TempDir dir;
  const fs::path file = dir.file("f");
  write_bytes(file, std::string(100, 'o'));
  const fs::path jp = jpath(file);
  { Journalled j(file); }
  const std::string header = read_bytes(jp).substr(0, kHeaderArea);
  const uint64_t salt = le64(header, 8);
  const std::string before = read_bytes(file);
  // Bytes 90..110 of a 100-byte file, and a cut that does not reach the end.
  for (const std::string& record :
       {forged_record(salt, 1, 90, 20, std::string(20, 'o')), forged_record(salt, 3, 10, 5, "")}) {
    std::ofstream(jp, std::ios::binary | std::ios::trunc) << header + record;
    auto rolled = roll_back(file.native());
    ASSERT_FALSE(rolled);
    EXPECT_TRUE(rolled.error().is(TimeSeriesError::Kind::IntegrityError));
    EXPECT_NE(rolled.error().text().find("does not fit the file's size 100"), std::string::npos)
        << rolled.error().text();
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(read_bytes(jp), header + record);
  }
}

// A file written under a journal: its state at the last commit, and the
// file and journal as a kill left them.
struct Killed {
  std::string committed;
  std::string older;  // the file before that commit
};

Killed kill_midway(const fs::path& file) {
  std::mt19937_64 rng(7);
  write_bytes(file, random_bytes(rng, 50'000));
  Killed k;
  k.older = read_bytes(file);
  Journalled j(file);
  j.write(100, random_bytes(rng, 3000));
  j.write(60'000, random_bytes(rng, 3000));
  j.commit();
  k.committed = read_bytes(file);
  j.write(200, random_bytes(rng, 500));
  j.write(20'000, random_bytes(rng, 9000));
  j.settle();  // as when held writes grow too large
  j.write(40'000, random_bytes(rng, 500));
  j.write(20'500, random_bytes(rng, 100));
  j.truncate(45'000);
  j.write(44'000, random_bytes(rng, 700));
  // Killed in the flush, after the file was written and before the commit.
  j.settle(true);
  return k;
}

// A journal applies to the file whose bytes agree with it, whatever inode
// holds them; it never applies to another file at its name.
TEST(Journal, AJournalAppliesToTheFileItWasWrittenForAndNoOther) {
  struct Case {
    const char* what;
    // Changes the killed file at `file` (its journal beside it), into what
    // the rollback meets; answers what the file must be afterwards.
    std::function<std::string(const fs::path& file, const Killed& k, const fs::path& dir)> make;
    bool applies;
  };
  const Case cases[] = {
      {"a copy of the file and its journal",
       [](const fs::path& file, const Killed& k, const fs::path& dir) {
         const fs::path copy = copy_with_journal(file, dir / "copy");
         fs::rename(copy, file);
         fs::rename(jpath(copy), jpath(file));
         return k.committed;
       },
       true},
      {"another file renamed over it",
       [](const fs::path& file, const Killed&, const fs::path& dir) {
         std::mt19937_64 rng(99);
         const std::string other = random_bytes(rng, 70'000);
         write_bytes(dir / "other", other);
         fs::rename(dir / "other", file);
         return other;
       },
       false},
      {"the file restored in place from an older backup",
       [](const fs::path& file, const Killed& k, const fs::path&) {
         write_bytes(file, k.older);
         return k.older;
       },
       false},
      // Holding the old bytes wherever the journal saved some, it is the
      // journal's file as the rollback leaves it: applying changes nothing.
      {"the file restored in place from a backup of its last commit",
       [](const fs::path& file, const Killed& k, const fs::path&) {
         write_bytes(file, k.committed);
         return k.committed;
       },
       true},
      {"an empty file restored in place",
       [](const fs::path& file, const Killed&, const fs::path&) {
         write_bytes(file, "");
         return std::string();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path file = dir.file("f");
    const Killed k = kill_midway(file);
    const std::string want = c.make(file, k, dir.path());
    const std::string journal = read_bytes(jpath(file));
    auto rolled = roll_back(file.native());
    EXPECT_EQ(read_bytes(file), want);
    if (c.applies) {
      EXPECT_TRUE(rolled) << rolled.error().to_string();
      EXPECT_EQ(fs::file_size(jpath(file)), 0u);
      continue;
    }
    // Never applied: refused with both files as they were.
    ASSERT_FALSE(rolled);
    EXPECT_TRUE(rolled.error().is(TimeSeriesError::Kind::Io)) << rolled.error().to_string();
    EXPECT_TRUE(rolled.error().text().starts_with("the array file's journal"));
    EXPECT_EQ(read_bytes(jpath(file)), journal);
    EXPECT_EQ(viewed(file), want);
  }
}

// One byte of a hot journal flipped, at every position: the rollback is
// refused with both files as they were, or gives the file of the last
// commit; never anything else.
TEST(Journal, EveryByteOfAHotJournalFlippedIsRefusedOrAppliedRight) {
  testing::TempDir dir;
  const fs::path file = dir.file("f");
  const Killed k = kill_midway(file);
  const std::string journal = read_bytes(jpath(file));
  const std::string torn = read_bytes(file);
  ASSERT_GT(journal.size(), 10'000u);
  size_t refused = 0, applied = 0;
  std::vector<std::string> wrong;
  const fs::path copy = dir.file("copy");
  // Every byte (every k-th under KESTRAVA_STOP_POINT_STRIDE=k).
  const char* stride_text = std::getenv("KESTRAVA_STOP_POINT_STRIDE");
  const size_t step = stride_text && std::atol(stride_text) > 0 ? std::atol(stride_text) : 1;
  for (size_t at = 0; at < journal.size(); at += step) {
    write_bytes(copy, torn);
    std::string flipped = journal;
    flipped[at] ^= 0x10;
    write_bytes(jpath(copy), flipped);
    auto rolled = roll_back(copy.native());
    if (rolled) {
      ++applied;
      if (read_bytes(copy) != k.committed)
        wrong.push_back("applied wrong at " + std::to_string(at));
    } else {
      ++refused;
      if (read_bytes(copy) != torn || read_bytes(jpath(copy)) != flipped)
        wrong.push_back("refused but changed at " + std::to_string(at));
    }
  }
  std::printf("flipped journal bytes: %zu refused, %zu applied\n", refused, applied);
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_GT(refused, 0u);
  EXPECT_GT(applied, 0u);
}

// What a writer does to its array file while this lives, in order: each
// write, cut and sync of the file, with the journal as it stood then.
class FileOps : public IoHook {
 public:
  struct Op {
    DiskEvent::Kind kind = DiskEvent::Kind::Write;
    uint64_t offset = 0;
    std::string bytes;
    bool flush = false;  // made once `flushing` was set
    std::shared_ptr<const std::string> journal;
  };
  explicit FileOps(const fs::path& file)
      : file_(fs::canonical(file)), journal_path_(jpath(file_)) {
    set_io_hook(this);
  }
  ~FileOps() override { set_io_hook(nullptr); }
  size_t before(IoOp, size_t len) override { return len; }
  void after(IoOp, std::string_view) override {}
  [[noreturn]] void stop() override { std::abort(); }
  void record(const DiskEvent& e) override {
    if (e.path == journal_path_.native()) {
      if (e.kind == DiskEvent::Kind::Write || e.kind == DiskEvent::Kind::Truncate) journal_ = nullptr;
      return;
    }
    if (e.path != file_.native()) return;
    if (!journal_) journal_ = std::make_shared<const std::string>(read_bytes(journal_path_));
    ops.push_back(Op{e.kind, e.offset,
                     std::string(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size()),
                     flushing, journal_});
  }
  bool flushing = false;
  std::vector<Op> ops;

 private:
  fs::path file_, journal_path_;
  std::shared_ptr<const std::string> journal_;
};

// `image` with `op` done to it: a cut, or the sectors of a write whose bits
// are set in `kept` (bit 0 the first sector it touches, bit 63 all from the
// 64th on).
std::string with(std::string image, const FileOps::Op& op, uint64_t kept = ~uint64_t{0}) {
  if (op.kind == DiskEvent::Kind::Truncate) {
    if (kept & 1) image.resize(op.offset, '\0');
    return image;
  }
  const uint64_t end = op.offset + op.bytes.size();
  for (uint64_t p = op.offset, k = 0; p < end; ++k) {
    const uint64_t q = std::min(end, (p / kSector + 1) * kSector);
    if (kept >> std::min<uint64_t>(k, 63) & 1) {
      if (image.size() < q) image.resize(q, '\0');
      image.replace(p, q - p, op.bytes, p - op.offset, q - p);
    }
    p = q;
  }
  return image;
}

// Calls `f` with every file a power cut can leave of one whose disk holds
// `image` when `unsynced` (writes and cuts since its last sync, in order)
// each reach the disk or not, a write of several sectors any of them.
template <class F>
void each_power_cut(const std::string& image, std::span<const FileOps::Op* const> unsynced,
                    const F& f) {
  if (unsynced.empty()) return f(image);
  const FileOps::Op& op = *unsynced.front();
  const uint64_t sectors =
      op.kind == DiskEvent::Kind::Truncate
          ? 1
          : (op.offset + op.bytes.size() - 1) / kSector - op.offset / kSector + 1;
  ASSERT_LE(sectors, 8u) << "a write too long to tear every way";
  for (uint64_t kept = 0; kept < (uint64_t{1} << sectors); ++kept)
    each_power_cut(with(image, op, kept), unsynced.subspan(1), f);
}

// An epoch whose early settles (more held than the writer holds back) wrote
// the sector in which the flush then cuts the file, and changed below the
// cut again: the sector's part below the cut holds what an early settle or
// the flush wrote there, its part past the cut what an early settle wrote
// or, cut away, nothing. Every image a power cut leaves is found to be this
// file's and rolls back to the file of the last flush, byte for byte: at
// each of the flush's writes and cuts of the file, with each of them kept,
// lost or torn at a sector; and at each sync of the file, with the writes
// since the one before all kept or all lost. Also when that sector is the
// only one the epoch changed, where a journal found stale would be deleted
// and the file opened torn.
TEST(Journal, ACutInASectorAnEarlierSettleWroteRollsBackFromEveryImageOfTheFlush) {
  constexpr uint64_t kSize = 40ull << 20, kRewrite = 33ull << 20, kCut = 1300;
  struct Case {
    const char* what;
    uint64_t at, length;    // changed again, below the cut
    bool only_that_sector;  // the early settle changed nothing but the sector holding the cut
    bool settled_twice;     // rewritten again, the sector across the cut changed, and settled
  };
  const Case cases[] = {
      {"100 bytes at 1024 changed again", 1024, 100, false, false},
      {"changed again across the sector before", 900, 300, false, false},
      {"the sector holding the cut the only one changed", 1024, 100, true, false},
      {"two early settles wrote the sector", 1024, 100, false, true},
  };
  std::mt19937_64 rng(17);
  const std::string flushed = random_bytes(rng, kSize);
  const std::string rewritten = random_bytes(rng, kRewrite);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path file = dir.file("f");
    write_bytes(file, flushed);
    std::string rewrite = rewritten;
    if (c.only_that_sector)
      rewrite = flushed.substr(0, kRewrite).replace(1100, 100, rewritten, 0, 100);
    Journalled j(file);
    if (c.settled_twice) {
      j.write(0, rewrite);
      rewrite.replace(1200, 200, random_bytes(rng, 200));
    }
    // The images start from the file as it stands here.
    std::string durable = read_bytes(file);
    FileOps seen(file);
    j.write(0, rewrite);
    ASSERT_TRUE(read_bytes(file).compare(0, kRewrite, rewrite) == 0) << "no early settle";
    j.write(c.at, random_bytes(rng, c.length));
    j.truncate(kCut);
    seen.flushing = true;
    j.commit();
    set_io_hook(nullptr);  // what follows is the check's, not the writer's

    std::set<std::pair<const std::string*, size_t>> checked;
    auto rolls_back = [&](const std::string& image, const std::string& journal) {
      if (!checked.emplace(&journal, std::hash<std::string>{}(image)).second) return;
      SCOPED_TRACE("image " + std::to_string(checked.size()) + ", " +
                   std::to_string(image.size()) + " bytes");
      const fs::path copy = dir.file("copy");
      write_bytes(copy, image);
      write_bytes(jpath(copy), journal);
      Fd file_fd = open_fd(copy, O_RDWR);
      Fd journal_fd = open_fd(jpath(copy), O_RDWR);
      auto found = inspect(file_fd.get(), journal_fd.get(), copy.native(), jpath(copy).native());
      ASSERT_TRUE(found) << found.error().to_string();
      ASSERT_EQ(found->verdict, Verdict::Apply)
          << (found->verdict == Verdict::Stale ? "stale: " : "") << found->why;
      ASSERT_TRUE(apply(file_fd.get(), journal_fd.get(), found->contents, copy.native(),
                        jpath(copy).native()));
      EXPECT_TRUE(read_bytes(copy) == flushed) << "rolled back to another file";
    };
    std::vector<const FileOps::Op*> unsynced;
    for (const FileOps::Op& op : seen.ops) {
      if (op.kind == DiskEvent::Kind::Sync) {
        std::string kept = durable;
        for (const FileOps::Op* done : unsynced) kept = with(std::move(kept), *done);
        rolls_back(durable, *op.journal);
        rolls_back(kept, *op.journal);
        durable = std::move(kept);
        unsynced.clear();
        continue;
      }
      unsynced.push_back(&op);
      if (!op.flush) continue;
      ASSERT_TRUE(std::ranges::all_of(unsynced, [](const auto* u) { return u->flush; }))
          << "the flush wrote the file before what the early settles wrote was on the disk";
      each_power_cut(durable, unsynced,
                     [&](const std::string& image) { rolls_back(image, *op.journal); });
    }
    EXPECT_GT(checked.size(), 4u);
  }
}

// A journal whose writer hashed the sector that holds its cut whole and
// recorded it again only from the cut on (as this program once did), beside
// a file whose piece below the cut holds what that whole sector held: the
// piece matches no hash on the pieces the cut makes, which is no proof that
// the file is another's. The journal is refused, never found stale, so no
// open deletes it and opens the file as it stands; the refusal says what
// spoke for the journal, with or without a piece that holds what it wrote.
TEST(Journal, APieceHashedWholeAcrossACutIsNoProofOfAnotherFile) {
  // At the last flush the file held 2048 bytes 'o'. An early settle wrote
  // `early` over [1024, 1536), the flush changed [1024, 1124) again and cut
  // the file at 1300; its write lost, its cut kept.
  const std::string old(512, 'o'), early(512, 'e'), first(512, 'w');
  const std::string flush_wrote = std::string(100, 'f') + early.substr(100, 176);
  const uint64_t salt = 77;
  const std::string across_the_cut =
      forged_record(salt, 1, 1024, 512, old) +
      forged_record(salt, 2, 1024, 512, le(sha64({early}))) +
      forged_record(salt, 1, 1536, 512, old) + forged_record(salt, 3, 1300, 748, "") +
      forged_record(salt, 2, 1024, 276, le(sha64({flush_wrote}))) +
      forged_record(salt, 2, 1300, 236, le(sha64({early.substr(276)})));
  const std::string unmatched =
      "the pieces that hold neither include 1 where it hashed whole sectors that its own cut "
      "splits, which cannot be compared. Nothing was changed.";
  struct Case {
    std::string name;
    std::string image;    // the file
    std::string records;  // the journal after its header
    std::string because;  // what the refusal says spoke for the journal
  };
  const Case cases[] = {
      {"no piece holds what it wrote", std::string(1024, 'o') + early.substr(0, 276),
       across_the_cut, "the first at byte 1024, but " + unmatched},
      {"a piece holds what it wrote", first + std::string(512, 'o') + early.substr(0, 276),
       forged_record(salt, 1, 0, 512, old) + forged_record(salt, 2, 0, 512, le(sha64({first}))) +
           across_the_cut,
       "the first at byte 1024, but 1 of its pieces hold what it wrote there and " + unmatched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path file = dir.file("f");
    write_bytes(file, c.image);
    const std::string journal = forged_header(salt, 2048, 0) + c.records;
    write_bytes(jpath(file), journal);
    auto rolled = roll_back(file.native());
    ASSERT_FALSE(rolled);
    EXPECT_TRUE(rolled.error().is(TimeSeriesError::Kind::Io));
    EXPECT_NE(rolled.error().code(), ESTALE) << rolled.error().to_string();
    const std::string text = rolled.error().text();
    EXPECT_TRUE(text.starts_with("the array file's journal " + jpath(file).native())) << text;
    EXPECT_NE(text.find("1 of the pieces it saved bytes for hold neither those bytes nor what it "
                        "wrote there, " + c.because),
              std::string::npos)
        << text;
    // Refused there too: not stale, so it stays.
    EXPECT_FALSE(discard_stale(file.native()));
    EXPECT_EQ(read_bytes(file), c.image);
    EXPECT_EQ(read_bytes(jpath(file)), journal);
  }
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
    EXPECT_TRUE(fs::exists(jpath(p)));
  }
  EXPECT_EQ(read_bytes(p), before);
  EXPECT_FALSE(fs::exists(jpath(p)));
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
  EXPECT_FALSE(fs::exists(jpath(p)));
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
  const testing::Holder writer([&] {
    Guard g;
    // Kept open until the process ends.
    return bool(*new auto(open_file(p.native(), false)));
  });
  ASSERT_TRUE(writer.took());
  for (bool read_only : {true, false}) {
    Guard g;
    auto file = open_file(p.native(), read_only);
    ASSERT_FALSE(file) << read_only;
    EXPECT_TRUE(file.error().is(TimeSeriesError::Kind::Io)) << file.error().to_string();
    EXPECT_NE(file.error().text().find("in use by another process"), std::string::npos);
    EXPECT_NE(file.error().text().find(p.native()), std::string::npos);
  }
}

// Whether another process finds the file at `p` locked, trying its lock for
// a moment: 1 held, 0 free, 2 when it cannot try.
int held_elsewhere(const fs::path& p) {
  return in_child([&] {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno == EWOULDBLOCK ? 1 : 2;
  });
}

// A file the driver creates appears held, and the call that made it keeps
// it held once the library has closed it (journal_driver::CreateWith). An
// open of a file a call of this process holds keeps that hold as its lock,
// in either mode: the file passes from the call to the open without a
// moment unlocked, stays locked after the call lets go for as long as the
// open has it, and no child forked meanwhile keeps it locked.
TEST(JournalDriver, AnOpenTakesOverTheHoldOfAFileACallMade) {
  testing::TempDir dir;
  const fs::path p = dir.file("a.h5");
  HeldFile made;
  {
    journal_driver::CreateWith scope(FileAccess::fresh());
    auto created = Hdf5Backend::create(p.native(), CompressionPolicy::none());
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(held_elsewhere(p), 1);
    made = scope.take_file();
  }
  ASSERT_TRUE(made.held());
  EXPECT_EQ(held_elsewhere(p), 1);
  for (bool read_only : {true, false}) {
    Guard g;
    auto file = open_file(p.native(), read_only);
    ASSERT_TRUE(file) << read_only << ": " << file.error().to_string();
  }
  // Forked while the open has it, and still running once it is closed.
  std::optional<testing::Holder> child;
  {
    Guard g;
    auto file = open_file(p.native(), false);
    ASSERT_TRUE(file) << file.error().to_string();
    child.emplace([] { return true; });
    made.release();
    EXPECT_EQ(held_elsewhere(p), 1);
  }
  EXPECT_EQ(held_elsewhere(p), 0);
}

// A writer without permission to make the journal beside the file is told
// so, and leaves nothing behind. The folders are ones any user may reach,
// so that the child, no longer root, is refused for the journal alone.
TEST(JournalDriver, AJournalThatCannotBeMadeIsNamed) {
  testing::TempDir dir(testing::reachable_by_any_user());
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
  const int code = testing::as_user(testing::kNobody, [&] {
    Guard g;
    auto file = open_file(p.native(), false);
    if (file) return 10;
    if (!file.error().is(TimeSeriesError::Kind::Io) || file.error().code() != EACCES) return 11;
    if (file.error().text().find(jpath(p)) == std::string::npos) return 12;
    // Reading needs no journal.
    if (!open_file(p.native(), true)) return 13;
    return 0;
  });
  fs::permissions(sub, fs::perms::all);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_bytes(p), before);
  EXPECT_FALSE(fs::exists(jpath(p)));
}

// Stops the process at the `stop_at`-th write to the array file after its
// first commit.
class StopAfterCommit : public IoHook {
 public:
  explicit StopAfterCommit(int stop_at) : stop_at_(stop_at) {}
  size_t before(IoOp, size_t len) override { return len; }
  void after(IoOp op, std::string_view) override {
    if (op == IoOp::Committed) committed_ = true;
    if (op == IoOp::FileWrite && committed_ && ++writes_ == stop_at_) stop();
  }
  [[noreturn]] void stop() override { ::_exit(0); }

 private:
  int stop_at_;
  bool committed_ = false;
  int writes_ = 0;
};

// An array file whose writer was killed in the middle of a flush: groups
// added and flushed, then more added and the flush cut after a few writes.
void kill_a_writer(const fs::path& p) {
  make_array_file(p);
  const int code = in_child([&] {
    StopAfterCommit hook(3);
    set_io_hook(&hook);
    Guard g;
    File file = open_file(p.native(), false).value();
    Group root = open_group(file.get(), "/time_series/single").value();
    for (int i = 0; i < 40; ++i) (void)create_group(root.get(), "first" + std::to_string(i));
    if (!flush(file)) return 1;
    for (int i = 0; i < 40; ++i) (void)create_group(root.get(), "second" + std::to_string(i));
    (void)flush(file);
    return 2;
  });
  ASSERT_EQ(code, 0);
  Fd fd = open_fd(jpath(p), O_RDONLY);
  ASSERT_FALSE(read_contents(fd.get(), jpath(p)).value().records.empty());
}

// The groups of the file as its last flush left it.
std::vector<std::string> groups_of(const fs::path& p, bool read_only) {
  Guard g;
  auto file = open_file(p.native(), read_only);
  if (!file) return {"open: " + file.error().to_string()};
  Group single = open_group(file->get(), "/time_series/single").value();
  return member_names(single.get()).value();
}

// Whichever way a killed writer's array file is reached next - a copy of its
// folder, a symbolic link, its own path after another file replaced it or
// an older one was restored in place - the journal is applied exactly when
// the file is the one it was written for.
TEST(JournalDriver, AKilledWritersJournalFollowsItsFileByWhatItHolds) {
  struct Case {
    const char* what;
    // From the killed file at `p`: the path to open and the bytes the file
    // at that path must hold after the open (empty: those of the rollback).
    std::function<std::pair<fs::path, std::string>(const fs::path& p, const fs::path& dir)> make;
  };
  const Case cases[] = {
      {"the folder copied",
       [](const fs::path& p, const fs::path& dir) {
         return std::pair(copy_with_journal(p, dir / "copy"), std::string());
       }},
      {"a symbolic link to the file",
       [](const fs::path& p, const fs::path& dir) {
         fs::create_directory(dir / "links");
         fs::create_symlink(p, dir / "links" / "link.h5");
         return std::pair(dir / "links" / "link.h5", std::string());
       }},
      {"a symbolic link to the folder",
       [](const fs::path& p, const fs::path& dir) {
         fs::create_directory_symlink(p.parent_path(), dir / "folder-link");
         return std::pair(dir / "folder-link" / p.filename(), std::string());
       }},
      {"another array file renamed over it",
       [](const fs::path& p, const fs::path& dir) {
         make_array_file(dir / "other.h5");
         const std::string other = read_bytes(dir / "other.h5");
         fs::rename(dir / "other.h5", p);
         return std::pair(p, other);
       }},
      {"a fresh array file restored in place",
       [](const fs::path& p, const fs::path& dir) {
         make_array_file(dir / "backup.h5");
         const std::string backup = read_bytes(dir / "backup.h5");
         write_bytes(p, backup);
         return std::pair(p, backup);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    fs::create_directory(dir.file("store"));
    const fs::path p = dir.file("store") / "a.h5";
    kill_a_writer(p);
    // What the rollback gives, on a copy of its own.
    const fs::path reference = copy_with_journal(p, dir.file("reference"));
    ASSERT_TRUE(roll_back(reference.native()));
    const std::vector<std::string> flushed = groups_of(reference, true);
    ASSERT_EQ(flushed.size(), 40u);
    auto [path, want] = c.make(p, dir.path());
    if (want.empty()) want = read_bytes(reference);
    EXPECT_EQ(groups_of(path, true).size(), want == read_bytes(reference) ? 40u : 0u);
    EXPECT_EQ(groups_of(path, false).size(), want == read_bytes(reference) ? 40u : 0u);
    EXPECT_EQ(read_bytes(path), want);
    // One journal, beside the file itself, and gone after a clean close.
    EXPECT_FALSE(fs::exists(jpath(path)));
    EXPECT_FALSE(fs::exists(jpath(fs::canonical(path))));
  }
}

// A journal that is not the file's, beside a file that does not open as it
// stands: both are kept, and the refusal names the journal first.
TEST(JournalDriver, AStaleJournalBesideAFileThatDoesNotOpenIsKeptAndNamed) {
  testing::TempDir dir;
  const fs::path p = dir.file("a.h5");
  kill_a_writer(p);
  write_bytes(p, std::string(5000, 'g'));
  const std::string journal = read_bytes(jpath(p));
  for (const bool read_only : {true, false}) {
    Guard g;
    auto file = open_file(p.native(), read_only);
    ASSERT_FALSE(file) << read_only;
    EXPECT_TRUE(file.error().is(TimeSeriesError::Kind::Io)) << file.error().to_string();
    EXPECT_TRUE(file.error().text().starts_with("the array file's journal " + jpath(p).native() +
                                                " was not written for the array file"))
        << file.error().text();
    EXPECT_NE(file.error().text().find("does not open as it stands"), std::string::npos);
    EXPECT_EQ(read_bytes(p), std::string(5000, 'g'));
    EXPECT_EQ(read_bytes(jpath(p)), journal);
  }
}

// Whatever lies at the journal's name, an open is refused or reads the file
// as it stands, at once and without growing the file or changing it.
TEST(JournalDriver, HostileJournalsAreRefusedAtOnceAndChangeNothing) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& journal, const fs::path& dir)> make;
    // Else it may also be found to be another file's: the file is then read
    // as it stands, and a read-write open deletes it.
    bool refused = true;
  };
  auto write_journal = [](const std::string& bytes) {
    return [bytes](const fs::path& journal, const fs::path&) { write_bytes(journal, bytes); };
  };
  const uint64_t salt = 12345;
  const Case cases[] = {
      {"a FIFO",
       [](const fs::path& j, const fs::path&) { ASSERT_EQ(::mkfifo(j.c_str(), 0644), 0); }},
      {"a socket",
       [](const fs::path& j, const fs::path&) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(j.native().size(), sizeof addr.sun_path);
         std::strncpy(addr.sun_path, j.c_str(), sizeof addr.sun_path - 1);
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       }},
      {"a directory", [](const fs::path& j, const fs::path&) { fs::create_directory(j); }},
      {"a symbolic link to a file",
       [](const fs::path& j, const fs::path& dir) {
         write_bytes(dir / "elsewhere", std::string(500, 'e'));
         fs::create_symlink(dir / "elsewhere", j);
       }},
      {"a dangling symbolic link",
       [](const fs::path& j, const fs::path& dir) { fs::create_symlink(dir / "nothing", j); }},
      {"a header claiming a file of 2^62 bytes", write_journal(forged_header(salt, 1ull << 62, 0)),
       false},
      {"a record at 2^62",
       write_journal(forged_header(salt, 1ull << 62, 0) +
                     forged_record(salt, 1, (1ull << 62) - 10, 10, std::string(10, 'r'))),
       false},
      {"a record claiming 2^62 bytes",
       write_journal(forged_header(salt, 1ull << 62, 0) + "KVRC" + std::string(4, '\1') +
                     le(0) + le(1ull << 62) + le(0) + std::string(100, 'r')),
       false},
      {"a record past the file's end",
       write_journal(forged_header(salt, 100, 0) +
                     forged_record(salt, 1, 50, 100, std::string(100, 'r')))},
      {"a million records' worth of garbage", write_journal(std::string(1 << 20, 'K'))},
      {"an old journal", write_journal("KVJRNL01" + std::string(200, '\0'))},
      {"the journal of the version before", write_journal("KVJRNL02" + std::string(200, '\0'))},
  };
  // A header that verifies followed by megabytes of record magics, or of
  // record heads that each claim as many old bytes as the file has: read in
  // time linear in the journal's size.
  auto magics = [](uint64_t salt, size_t mib) {
    return [=](const fs::path& journal, const fs::path&) {
      const uint64_t base = fs::file_size(journal.parent_path() / "a.h5");
      std::string bytes = forged_header(salt, base, 0);
      bytes.reserve(bytes.size() + (mib << 20));
      while (bytes.size() < (mib << 20)) bytes += "KVRC";
      write_bytes(journal, bytes);
    };
  };
  auto long_claims = [](uint64_t salt, size_t mib, bool signed_heads) {
    return [=](const fs::path& journal, const fs::path&) {
      const uint64_t base = fs::file_size(journal.parent_path() / "a.h5");
      std::string bytes = forged_header(salt, base, 0);
      bytes.reserve(bytes.size() + (mib << 20));
      const std::string head =
          signed_heads ? forged_head(salt, 1, 0, base, 0, "") : "KVRC" + std::string(4, '\1') +
                                                                   le(0) + le(base) + le(0) +
                                                                   le(0) + le(0);
      while (bytes.size() < (mib << 20)) bytes += head;
      write_bytes(journal, bytes);
    };
  };
  std::vector<Case> hostile(std::begin(cases), std::end(cases));
  for (const size_t mib : {1, 16, 64}) {
    const std::string size = " (" + std::to_string(mib) + " MiB)";
    hostile.push_back({"record magics" + size, magics(salt, mib), false});
    hostile.push_back(
        {"records claiming the whole file" + size, long_claims(salt, mib, false), false});
    hostile.push_back({"records with heads that verify claiming the whole file" + size,
                       long_claims(salt, mib, true), false});
  }
  for (const Case& c : hostile) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path p = dir.file("a.h5");
    make_array_file(p);
    c.make(jpath(p), dir.path());
    const std::string before = read_bytes(p);
    for (const bool read_only : {true, false}) {
      const int code = in_child([&] {
        // A read slower than linear fails the case on the CPU time it takes
        // (two seconds for the largest journal, some fifteen under the
        // sanitizers; hours at quadratic cost), which a loaded machine
        // running other tests beside this one does not stretch as it does
        // the time on the clock; a hang fails it on the clock.
        const rlimit cpu{120, 120};
        ::setrlimit(RLIMIT_CPU, &cpu);
        ::alarm(300);
        Guard g;
        auto file = open_file(p.native(), read_only);
        if (file) return 1;
        // Refused naming the journal first.
        return file.error().text().starts_with("the array file's journal " + jpath(p).native()) ? 0
                                                                                                : 2;
      });
      if (c.refused) {
        EXPECT_EQ(code, 0) << read_only;
      } else {
        EXPECT_TRUE(code == 0 || code == 1) << read_only << " exit " << code;
      }
      EXPECT_EQ(read_bytes(p), before) << read_only;
    }
  }
}

// Stops a rollback once it has put back its first stretch of saved bytes.
class StopAfterFirstRestore : public IoHook {
 public:
  size_t before(IoOp, size_t len) override { return len; }
  void after(IoOp op, std::string_view) override {
    if (op == IoOp::RollbackRecord) stop();
  }
  [[noreturn]] void stop() override { ::_exit(0); }
};

// A journal written while a newer version of a file was open, beside an
// older version restored in place - one that differs from it only in a
// 64-byte row the journal saved, as a removal rewrites a hash row, where no
// sample of the fingerprint lies: never applied, whether the journal holds
// one write or a rollback of it had begun. The file is read as it stands.
TEST(Journal, ANewerVersionsJournalIsNeverAppliedToAnOlderVersionRestoredInPlace) {
  for (const bool rollback_begun : {false, true}) {
    SCOPED_TRACE(rollback_begun ? "a rollback begun" : "one write");
    testing::TempDir dir;
    const fs::path file = dir.file("f");
    std::mt19937_64 rng(5);
    const std::string older = random_bytes(rng, 40'000);
    std::string newer = older;
    newer.replace(9'000, 64, random_bytes(rng, 64));
    write_bytes(file, newer);
    {
      Journalled j(file);
      j.write(9'000, random_bytes(rng, 64));
      j.settle();
    }  // killed: the journal stays hot beside the file
    if (rollback_begun) {
      ASSERT_EQ(in_child([&] {
                  StopAfterFirstRestore hook;
                  set_io_hook(&hook);
                  (void)roll_back(file.native());
                  return 1;
                }),
                0);
      ASSERT_EQ(read_bytes(file), newer);  // the row put back, the journal still there
    }
    write_bytes(file, older);
    const std::string journal = read_bytes(jpath(file));
    auto rolled = roll_back(file.native());
    ASSERT_FALSE(rolled);
    EXPECT_EQ(rolled.error().code(), ESTALE) << rolled.error().to_string();
    EXPECT_EQ(read_bytes(file), older);
    EXPECT_EQ(read_bytes(jpath(file)), journal);
    EXPECT_EQ(viewed(file), older);
  }
}

}  // namespace
}  // namespace kestrava::hdf5::journal
