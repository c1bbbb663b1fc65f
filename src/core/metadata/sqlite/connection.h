// Connection: one SQLite database connection with its statement cache. It is
// used by one thread at a time and opened without SQLite's connection mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "metadata/sqlite/statement.h"
#include "metadata/sqlite/statement_cache.h"
#include "metadata/sqlite/vfs.h"

struct sqlite3;

namespace kestrava::sqlite {

// How a connection opens its file: read-only, for writing where the file is
// there (read-only where it may not be written), or for writing and made
// where it is missing.
enum class OpenMode { ReadOnly, ReadWrite, ReadWriteCreate };

// How long a statement of any connection waits for a lock another connection
// holds before it reports the database busy.
inline constexpr int kBusyTimeoutMs = 5000;

class Connection {
 public:
  // Opens `name` as SQLite reads it: ":memory:" is a fresh in-memory database
  // and, with `uri`, a "file:" name is a URI. Callers holding a caller's path
  // go through the catalog's path helpers, which never let it read as either.
  // A name holding a NUL byte fails before SQLite is called. The connection
  // waits up to kBusyTimeoutMs on a lock from its very first statement: a
  // reader that meets another connection recovering or checkpointing the
  // log waits for it rather than failing. Files are reached through `vfs`
  // (vfs.h), which makes the logs SQLite needs with the database's access.
  static Result<Connection> open(std::string_view name, OpenMode mode, bool uri,
                                 Vfs vfs = Vfs::Locked);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs a batch of statements separated by semicolons.
  Status execute_batch(std::string_view sql);
  // Prepares one statement, binds the arguments to ?1, ?2, ... and runs it to
  // the end, discarding any rows.
  template <class... Args>
  Status execute(std::string_view sql, const Args&... args) {
    KESTRAVA_TRY(Statement stmt, prepare(sql));
    KESTRAVA_TRY_VOID(stmt.bind_all(args...));
    return stmt.run();
  }
  // Prepares exactly one statement; trailing text beyond it is refused.
  Result<Statement> prepare(std::string_view sql);
  // The statement for `sql` from the cache, prepared on a miss; it goes back
  // into the cache when the returned handle is dropped.
  Result<CachedStatement> prepare_cached(std::string_view sql);
  void set_cache_capacity(size_t capacity) { state_->cache.set_capacity(capacity); }
  const StatementCache& cache() const { return state_->cache; }

  // Lets a statement wait up to `ms` milliseconds for another connection's lock.
  Status set_busy_timeout(int ms);
  // No transaction is open on the connection.
  bool is_autocommit() const;
  // SQLite reports the main database read-only.
  bool is_read_only() const;
  int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t changes() const;

  sqlite3* raw() const { return state_->db; }

 private:
  struct State {
    explicit State(sqlite3* d) : db(d) {}
    ~State();
    sqlite3* db;
    // Declared after `db` so it is destroyed (its statements finalized) first.
    StatementCache cache{16};
  };
  explicit Connection(sqlite3* db) : state_(std::make_unique<State>(db)) {}
  // Held by pointer so that lent-out statements keep a stable cache address
  // when the connection is moved.
  std::unique_ptr<State> state_;
};

// Runs a batch of statements separated by semicolons on the database handle
// `db`; Connection::execute_batch is this on the connection's own handle.
Status execute_batch(sqlite3* db, std::string_view sql);

// Copies every page of `from`'s main database into `to`'s with SQLite's online
// backup, 1024 pages per step and no pause between steps.
Status copy_database(Connection& from, Connection& to);

}  // namespace kestrava::sqlite
