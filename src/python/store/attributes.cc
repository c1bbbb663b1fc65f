// The Store methods over store attributes: free-form key/value texts that
// describe a whole store.
#include "catalog_tables/store_attributes.h"
#include "conversions/exceptions.h"
#include "store/class.h"

namespace kestrava::pyext {

namespace {

// Shared by get_store_attribute and remove_store_attribute, so a change here alters both methods.
constexpr py::Param kKeyParams[] = {py::arg("key")};
constexpr py::Signature kGet{"get_store_attribute", "Store", py::Receiver::Self, kKeyParams,
    "The text recorded under `key` (a str), or None when there is none."};

py::Ref get_store_attribute(const PyStore& self, py::Args<kGet>& args) {
  const auto key = args.get<"key", std::string>();
  // The key is not examined here; an empty or reserved one reaches the engine like any other.
  return py::to_py(unwrap(StoreAttributes(self.engine()).get_store_attribute(key)));
}

constexpr py::Param kSetParams[] = {py::arg("key"), py::arg("value")};
constexpr py::Signature kSet{"set_store_attribute", "Store", py::Receiver::Self, kSetParams,
    "Records the text `value` under `key`, replacing any value there. Store\n"
    "attributes are free-form texts that describe the whole store.\n"
    "\n"
    "Arguments:\n"
    "  key: a non-empty str that does not begin with the reserved \"kestrava.\".\n"
    "  value: a str.\n"
    "Returns: None.\n"
    "Raises:\n"
    "  InvalidParameterError: an empty or reserved key."};

py::Ref set_store_attribute(PyStore& self, py::Args<kSet>& args) {
  // Key and value are both converted before the engine is asked for. With two bad arguments the
  // key is the one reported.
  const auto key = args.get<"key", std::string>();
  const auto value = args.get<"value", std::string>();
  // There is no result to use; unwrap is called for the exception it throws on a refused key or a
  // failed write.
  unwrap(StoreAttributes(self.engine()).set_store_attribute(key, value));
  return py::none();
}

constexpr py::Signature kList{"list_store_attributes", "Store", py::Receiver::Self, {},
    "Every store attribute as a new dict of key to value, in key order."};

py::Ref list_store_attributes(const PyStore& self, py::Args<kList>&) {
  // Held in a local so that the references bound by the loop stay valid throughout.
  const auto attributes = unwrap(StoreAttributes(self.engine()).list_store_attributes());
  py::Ref dict = py::check(PyDict_New());
  // A Python dict keeps its insertion order, so the key order callers see is the order in which
  // the engine lists the attributes.
  for (const auto& [key, value] : attributes) {
    py::Ref k = py::to_py(key);
    py::Ref v = py::to_py(value);
    // PyDict_SetItem takes references of its own, so k and v may release theirs at the end of each
    // turn.
    py::check_status(PyDict_SetItem(dict.get(), k.get(), v.get()));
  }
  return dict;
}

constexpr py::Signature kRemove{"remove_store_attribute", "Store", py::Receiver::Self, kKeyParams,
    "Deletes the attribute `key`. Returns whether it was there.\n"
    "\n"
    "Raises:\n"
    "  InvalidParameterError: an empty or reserved key."};

py::Ref remove_store_attribute(PyStore& self, py::Args<kRemove>& args) {
  const auto key = args.get<"key", std::string>();
  // A missing key is an answer and not an error: it gives False.
  return py::to_py_bool(unwrap(StoreAttributes(self.engine()).remove_store_attribute(key)));
}

}  // namespace

void add_store_attribute_methods(StoreClass& cls) {
  using py::Access;
  // The two handlers that write are Exclusive, the two that read are Shared.
  cls.method<kGet, Access::Shared, &get_store_attribute>()
      .method<kSet, Access::Exclusive, &set_store_attribute>()
      .method<kList, Access::Shared, &list_store_attributes>()
      .method<kRemove, Access::Exclusive, &remove_store_attribute>();
}

}  // namespace kestrava::pyext
