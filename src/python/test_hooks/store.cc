/*
 * Lets tests look beneath a store's public methods: at the hashes in its catalog rows, at the
 * place of an array in the backend, and at the catalog through SQL of their own. Each hook first
 * gets the engine store from its argument through store_argument, then works directly on the
 * catalog connection or the backend, and engine failures become Python exceptions through unwrap.
 */
#include "test_hooks/store.h"

#include "binding/args.h"
#include "binding/class.h"
#include "exceptions.h"
#include "types/hash.h"
#include "store_class.h"

namespace kestrava::pyext {

namespace {

constexpr py::Param kStoreParams[] = {py::arg("store")};
constexpr py::Signature kRowHashes{"row_data_hashes", "", py::Receiver::None, kStoreParams,
    "The data hash of every association row, by id."};

// {id: data hash hex} of every association row.
py::Ref row_data_hashes(py::Args<kRowHashes>& args) {
  Store& store = store_argument(args);
  auto stmt = unwrap(store.catalog().connection().prepare(
      "SELECT id, data_hash FROM time_series_associations ORDER BY id"));
  py::Ref dict = py::check(PyDict_New());
  // Rows arrive by ascending id and a dict keeps insertion order, so the keys are sorted. Two rows
  // that share an array show up as two ids with the same hash text.
  while (unwrap(stmt.step())) {
    const int64_t id = unwrap(stmt.get_i64(0));
    const auto blob = unwrap(stmt.get_blob(1));
    const std::optional<ContentHash> hash = hash::from_bytes(blob);
    // A blob of the wrong length means a damaged catalog, not a bad argument, so it is treated as
    // a broken invariant.
    if (!hash) fatal("a stored data hash is not 32 bytes");
    py::Ref key = py::to_py(id);
    py::Ref value = py::to_py(hash::hash_hex(*hash));
    py::check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
  }
  return dict;
}

constexpr py::Param kLocateParams[] = {py::arg("store"), py::arg("data_hash")};
constexpr py::Signature kLocate{"array_location", "", py::Receiver::None, kLocateParams,
    "Where the array file keeps the array of a hash."};

// (kind, dataset path, column) of the stored array of a hash.
py::Ref array_location(py::Args<kLocate>& args) {
  Store& store = store_argument(args);
  // Text that is not a valid hash raises here, before the backend is asked.
  const ContentHash hash = unwrap(hash::parse_hex_hash(args.get<"data_hash", std::string>()));
  const ArrayLocation where = unwrap(store.backend().locate(hash));
  // Indexed by the number of the location's kind, so the names must stay in the order of its
  // enumerators.
  constexpr const char* kKinds[] = {"packed", "standalone", "in_memory"};
  py::Ref kind = py::to_py(std::string_view(kKinds[static_cast<size_t>(where.kind)]));
  py::Ref path = py::to_py(where.path);
  py::Ref column = py::to_py(static_cast<uint64_t>(where.column));
  return py::check(PyTuple_Pack(3, kind.get(), path.get(), column.get()));
}

constexpr py::Param kSqlParams[] = {py::arg("store"), py::arg("sql")};
constexpr py::Signature kExecuteSql{"execute_sql", "", py::Receiver::None, kSqlParams,
    "Run SQL on the store's catalog."};

// Runs a batch of SQL on the store's catalog connection, inside whatever
// transaction is open there.
py::Ref execute_sql(py::Args<kExecuteSql>& args) {
  Store& store = store_argument(args);
  unwrap(store.catalog().connection().execute_batch(args.get<"sql", std::string>()));
  return py::none();
}

}  // namespace

std::vector<PyMethodDef> store_hook_defs() {
  return {py::function_def<kRowHashes, row_data_hashes>(),
          py::function_def<kLocate, array_location>(),
          py::function_def<kExecuteSql, execute_sql>()};
}

}  // namespace kestrava::pyext
