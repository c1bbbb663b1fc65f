// The Store members that control when work becomes durable: nested
// transactions, the write buffer's budget and flushing.
#include "binding/convert.h"
#include "conversions/exceptions.h"
#include "store/class.h"
#include "store/transaction.h"

namespace kestrava::pyext {

namespace {

constexpr py::Signature kBegin{"begin_transaction", "Store", py::Receiver::Self, {},
    "Opens one more nested transaction level; until the outermost level commits,\n"
    "nothing of it is durable, and the catalog's write lock is held. Returns None.\n"
    "\n"
    "Raises:\n"
    "  ReadOnlyStoreError: the store was opened read-only."};
constexpr py::Signature kCommit{"commit_transaction", "Store", py::Receiver::Self, {},
    "Commits the innermost transaction level; committing the outermost one makes\n"
    "the work durable. Returns None.\n"
    "\n"
    "Raises:\n"
    "  InvalidParameterError: no transaction is open."};
constexpr py::Signature kRollback{"rollback_transaction", "Store", py::Receiver::Self, {},
    "Rolls back the innermost transaction level, undoing every add, removal and\n"
    "transform it covered. Returns None.\n"
    "\n"
    "Raises:\n"
    "  InvalidParameterError: no transaction is open."};
constexpr py::Signature kTransaction{"transaction", "Store", py::Receiver::Self, {},
    "A new Transaction for a with block: `with store.transaction():` begins a\n"
    "level on entry, commits it when the block ends and rolls it back when the\n"
    "block raises."};
constexpr py::Signature kFlush{"flush", "Store", py::Receiver::Self, {},
    "Makes everything done so far reach the store's files: writes the pending\n"
    "blocks of a transaction, flushes the array file and, outside a transaction,\n"
    "checkpoints the catalog. Commits nothing. Returns None."};

// The method returns None only on success: engine() raises first for a closed or detached store,
// and unwrap raises the engine's own failure. The commit, rollback and flush methods below take
// the same path.
py::Ref begin_transaction(PyStore& self, py::Args<kBegin>&) {
  unwrap(self.engine().begin_transaction());
  return py::none();
}

// Levels must be paired by the caller when begin and commit are called directly: after two begins,
// one commit closes only the inner level and a second commit is still needed.
py::Ref commit_transaction(PyStore& self, py::Args<kCommit>&) {
  unwrap(self.engine().commit_transaction());
  return py::none();
}

// Acts on one level per call, so after two begins the outer level is still open once this returns.
py::Ref rollback_transaction(PyStore& self, py::Args<kRollback>&) {
  unwrap(self.engine().rollback_transaction());
  return py::none();
}

// Begins nothing and never calls engine(), so it succeeds even on a closed store; the closed check
// comes when __enter__ runs. The new object keeps its own reference to the Store object, which
// stays alive as long as the transaction does.
py::Ref transaction(PyStore& self, py::Args<kTransaction>&) {
  return py::make<PyTransaction>(py::Ref::borrow(py::object_of(self)));
}

py::Ref flush(PyStore& self, py::Args<kFlush>&) {
  unwrap(self.engine().flush());
  return py::none();
}

// On a closed store this raises through engine() instead of answering False.
py::Ref in_transaction(const PyStore& self) {
  return py::to_py_bool(self.engine().in_transaction());
}

py::Ref write_buffer_bytes(const PyStore& self) {
  return py::to_py(static_cast<uint64_t>(self.engine().write_buffer_bytes()));
}

// The value is converted before the thread check, the hold and the closed
// check, as an argument would be.
void set_write_buffer_bytes(PyObject* self, PyObject* value) {
  uint64_t bytes = 0;
  try {
    // Extraction fills the local first, so a value that cannot be converted leaves the engine's
    // budget as it was.
    bytes = py::FromPy<uint64_t>::extract(value, py::Where{"write_buffer_bytes", "bytes", "Store"});
  } catch (const py::ErrorSet&) {
    // ErrorSet only signals that a Python exception is set, so the note goes onto that pending
    // exception and the bare throw passes the same signal on. Clearing the exception in between
    // would lose it.
    py::add_note("while processing 'bytes'");
    throw;
  }
  // A setter receives the bare Python object, not a PyStore&, so it has to take the exclusive hold
  // itself.
  py::with_access<PyStore, py::Access::Exclusive>(self, [&](PyStore& store) {
    unwrap(store.engine().set_write_buffer_bytes(static_cast<size_t>(bytes)));
  });
}

}  // namespace

void add_transaction_methods(StoreClass& cls) {
  using py::Access;
  // Calls that change engine state are registered as Exclusive and the property getters as Shared.
  // The transaction method takes Access::None because it only wraps the Store object and touches
  // no engine state.
  cls.method<kBegin, Access::Exclusive, &begin_transaction>()
      .method<kCommit, Access::Exclusive, &commit_transaction>()
      .method<kRollback, Access::Exclusive, &rollback_transaction>()
      .method<kTransaction, Access::None, &transaction>()
      .method<kFlush, Access::Exclusive, &flush>()
      .property<Access::Shared, &in_transaction>("in_transaction",
                                                 "True while a transaction level is open.")
      .property<Access::Shared, &write_buffer_bytes, &set_write_buffer_bytes>(
          "write_buffer_bytes",
          "The byte budget of the packed arrays a transaction holds back before writing\n"
          "them as blocks (default 134217728). Setting it applies to this object only.");
}

}  // namespace kestrava::pyext
