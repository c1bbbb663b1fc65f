// StatementCache: the prepared statements of one connection, keyed by their
// SQL text, least recently used evicted beyond the capacity; and
// CachedStatement, which lends one out and returns it when dropped.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "metadata/sqlite/statement.h"

namespace kestrava::sqlite {

class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // Sets the capacity, finalizing the least recently used statements beyond it.
  void set_capacity(size_t capacity);
  size_t capacity() const { return capacity_; }
  size_t size() const { return entries_.size(); }
  bool contains(std::string_view sql) const { return index_.contains(std::string(sql)); }

  // Removes and returns the statement cached for `sql`, or nothing. A
  // statement in use is out of the cache, so a second use of the same text
  // while the first is running prepares a statement of its own.
  std::optional<Statement> take(std::string_view sql);
  // Puts a statement back, reset and unbound, as the most recently used;
  // evicts the least recently used beyond the capacity.
  void give_back(std::string sql, Statement stmt);
  // Finalizes every cached statement.
  void clear();

 private:
  // Every operation takes this mark; finding it taken means the cache was
  // re-entered, which no caller may do.
  struct Guard {
    explicit Guard(bool& busy);
    ~Guard() { busy_ = false; }
    bool& busy_;
  };
  void evict_beyond(size_t capacity);

  size_t capacity_;
  bool busy_ = false;
  // Most recently used first.
  std::list<std::pair<std::string, Statement>> entries_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Statement>>::iterator> index_;
};

// A statement lent out by a StatementCache; returned to it when dropped. It
// must not outlive the connection it came from.
class CachedStatement {
 public:
  CachedStatement(StatementCache& home, std::string sql, Statement stmt)
      : home_(&home), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
  CachedStatement(CachedStatement&& other) noexcept
      : home_(std::exchange(other.home_, nullptr)),
        sql_(std::move(other.sql_)),
        stmt_(std::move(other.stmt_)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement() {
    if (home_ != nullptr) home_->give_back(std::move(sql_), std::move(stmt_));
  }

  Statement* operator->() { return &stmt_; }
  Statement& operator*() { return stmt_; }

 private:
  StatementCache* home_;
  std::string sql_;
  Statement stmt_;
};

}  // namespace kestrava::sqlite
