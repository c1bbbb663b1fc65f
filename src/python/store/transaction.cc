#include "store/transaction.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "conversions/exceptions.h"
#include "store/class.h"

namespace kestrava::pyext {

namespace {

constexpr py::Signature kEnter{"__enter__", "Transaction", py::Receiver::Self, {},
    "Begin the transaction. Returns the store, so `as` binds something useful."};
constexpr py::Param kExitParams[] = {py::opt("exc_type", "None"), py::opt("exc_value", "None"),
                                     py::opt("traceback", "None")};
constexpr py::Signature kExit{"__exit__", "Transaction", py::Receiver::Self, kExitParams,
    "Commit on a clean exit, roll back otherwise.\n"
    "Never suppresses the exception that caused the unwind.\n"
    "A failed rollback is reported as a warning so that the block's error still propagates."};

// Runs `f` on the engine store of the transaction's Store object under an
// exclusive hold (after the object's thread check); "store is closed" when
// the object was closed.
template <class F>
void on_engine_store(const PyTransaction& self, F&& f) {
  py::with_access<PyStore, py::Access::Exclusive>(self.store.get(),
                                                  [&](PyStore& store) { f(store.engine()); });
}

// The Python exception now set, as "QualifiedClassName: str(exception)",
// cleared.
std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  py::Ref type_ref = py::Ref::steal(type), value_ref = py::Ref::steal(value),
          traceback_ref = py::Ref::steal(traceback);
  std::string qualname = "Exception";
  if (py::Ref name = py::Ref::steal(PyObject_GetAttrString(type, "__qualname__"));
      name && PyUnicode_Check(name.get())) {
    qualname = py::utf8(name.get());
  } else {
    PyErr_Clear();
  }
  if (value != nullptr) {
    if (py::Ref text = py::Ref::steal(PyObject_Str(value))) {
      try {
        return qualname + ": " + py::utf8(text.get());
      } catch (const py::ErrorSet&) {
      }
    }
  }
  PyErr_Clear();
  return qualname + ": <exception str() failed>";
}

// Runs `f`; a Python exception it raises is taken and returned as text.
template <class F>
std::optional<std::string> failure_text(F&& f) {
  try {
    f();
    return std::nullopt;
  } catch (const py::ErrorSet&) {
    return take_exception_text();
  }
}

py::Ref enter(const PyTransaction& self, py::Args<kEnter>&) {
  on_engine_store(self, [](Store& store) { unwrap(store.begin_transaction()); });
  return self.store;
}

// A clean exit commits the innermost level. A failed commit is rolled back
// before its error is raised, so a `with` block never leaves a transaction
// half committed behind it.
void commit_or_roll_back(Store& store) {
  Status committed = store.commit_transaction();
  if (committed) return;
  if (store.in_transaction()) (void)store.rollback_transaction();
  map_err(std::move(committed).error()).raise();
}

py::Ref exit(const PyTransaction& self, py::Args<kExit>& args) {
  if (!args.given<"exc_type">()) {
    on_engine_store(self, commit_or_roll_back);
    return py::to_py_bool(false);
  }
  // The hold on the store is released before the warning, so warning
  // handlers may use the store.
  const std::optional<std::string> failed = failure_text(
      [&] { on_engine_store(self, [](Store& store) { unwrap(store.rollback_transaction()); }); });
  if (failed) {
    const std::string text = fmt::format(
        "kestrava transaction rollback failed; the store may retain partial work from the "
        "transaction: {}",
        *failed);
    if (text.find('\0') != std::string::npos)
      py::raise(PyExc_ValueError, "embedded null character in the rollback warning");
    py::check_status(PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1));
  }
  return py::to_py_bool(false);
}

}  // namespace

PyTypeObject* register_transaction() {
  using py::Access;
  return py::ClassBuilder<PyTransaction>(
             "The context manager Store.transaction() returns. It holds a Python-level\n"
             "reference to its store rather than a hold on the engine store, so nothing\n"
             "has to be borrowed across __enter__ and __exit__.")
      .method<kEnter, Access::Shared, &enter>()
      .method<kExit, Access::Shared, &exit>()
      .build();
}

}  // namespace kestrava::pyext
