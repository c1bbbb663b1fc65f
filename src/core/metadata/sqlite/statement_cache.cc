/*
 * Keeps a list of statements and a hash index from SQL text to list node in step. Taking a
 * statement removes it from both; giving it back resets it and puts it at the front. One busy flag
 * makes re-entry fatal.
 */
#include "metadata/sqlite/statement_cache.h"

namespace kestrava::sqlite {

StatementCache::Guard::Guard(bool& busy) : busy_(busy) {
  if (busy_) fatal("the statement cache was re-entered while in use");
  busy_ = true;
}

void StatementCache::evict_beyond(size_t capacity) {
  while (entries_.size() > capacity) {
    // The index entry goes first, as its key is read from the node that pop_back destroys.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
}

void StatementCache::set_capacity(size_t capacity) {
  Guard guard(busy_);
  capacity_ = capacity;
  evict_beyond(capacity_);
}

std::optional<Statement> StatementCache::take(std::string_view sql) {
  Guard guard(busy_);
  const auto it = index_.find(std::string(sql));
  if (it == index_.end()) return std::nullopt;
  Statement stmt = std::move(it->second->second);
  entries_.erase(it->second);
  index_.erase(it);
  return stmt;
}

void StatementCache::give_back(std::string sql, Statement stmt) {
  Guard guard(busy_);
  if (!stmt.valid()) return;
  stmt.reset();
  // The text is already present when two statements for it were out at once; the first returned
  // stays.
  if (capacity_ == 0 || index_.contains(sql)) return;  // dropped (finalized)
  entries_.emplace_front(sql, std::move(stmt));
  index_.emplace(std::move(sql), entries_.begin());
  evict_beyond(capacity_);
}

void StatementCache::clear() {
  Guard guard(busy_);
  index_.clear();
  entries_.clear();
}

}  // namespace kestrava::sqlite
