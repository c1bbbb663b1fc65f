/*
 * Runs Python values through the binding's conversions and returns what came out, so each
 * conversion can be tested without a store. Some hooks go one way and show the engine's form as
 * plain texts, numbers and bytes; others go there and back and return a Python object to compare
 * with the input. Arguments are read by position, and a conversion that fails raises through
 * unwrap or an explicit InvalidParameterError. The table at the end pairs each signature with its
 * function for the module to add.
 */
#include "testing_conversions.h"

#include <optional>
#include <string>
#include <vector>

#include "arrays.h"
#include "binding/args.h"
#include "binding/calls.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "element_values.h"
#include "exceptions.h"
#include "feature_dicts.h"
#include "instants.h"

namespace kestrava::pyext {

namespace {

// No text gives an empty reference, meaning that none is specified, while text that cannot be
// parsed raises through unwrap.
std::optional<TimeReference> reference_arg(py::BoundArgs& args, size_t i) {
  auto text = args.get_opt<std::string>(i);
  if (!text) return std::nullopt;
  return unwrap(TimeReference::parse(*text));
}

// The parser reports a plain message and not an engine error, so the exception is made here
// instead of by unwrap.
Instant instant_arg(py::BoundArgs& args, size_t i) {
  auto parsed = timestamps::parse_rfc3339(args.get<std::string>(i));
  if (!parsed) InvalidParameterError::new_err(parsed.error()).raise();
  return *parsed;
}

constexpr py::Param kOneObject[] = {py::arg("obj")};
constexpr py::Param kInstantAndReference[] = {py::arg("instant"), py::arg("time_reference")};
constexpr py::Param kInstantsAndReference[] = {py::arg("instants"), py::arg("time_reference")};
constexpr py::Param kPayloadParams[] = {py::arg("values"), py::opt("element_type", "None")};

// The functions below fetch arguments by index, so the order in the parameter arrays above is what
// counts: index 0 is the first entry, index 1 the second.
constexpr py::Signature kInstantParts{"instant_parts", "", py::Receiver::None, kOneObject};
constexpr py::Signature kVectorReference{"vector_reference", "", py::Receiver::None, kOneObject};
constexpr py::Signature kSpellInstant{"spell_instant", "", py::Receiver::None,
                                      kInstantAndReference};
constexpr py::Signature kSpellInstants{"spell_instants", "", py::Receiver::None,
                                       kInstantsAndReference};
constexpr py::Signature kRender{"render_catalog_timestamp", "", py::Receiver::None,
                                kInstantAndReference};
constexpr py::Signature kPeriodText{"period_text", "", py::Receiver::None, kOneObject};
constexpr py::Signature kArrayRoundtrip{"array_roundtrip", "", py::Receiver::None, kOneObject};
constexpr py::Signature kArrayParts{"array_parts", "", py::Receiver::None, kOneObject};
constexpr py::Signature kFeatureKinds{"feature_kinds", "", py::Receiver::None, kOneObject};
constexpr py::Signature kFeaturesRoundtrip{"features_roundtrip", "", py::Receiver::None,
                                           kOneObject};
constexpr py::Signature kFromValuesPayload{"from_values_payload", "", py::Receiver::None,
                                           kPayloadParams};

// (RFC 3339 text of the UTC instant, stored spelling) of one datetime.
py::Ref instant_parts(py::BoundArgs& args) {
  // For noon at offset +02:00 the text gives 10:00 in UTC, so the original offset can be seen only
  // in the spelling.
  const auto instant = args.get<PyInstant>(0);
  py::Ref text = py::to_py(timestamps::to_rfc3339(instant.instant));
  py::Ref spelling = py::to_py(instant.time_reference.as_storage_string());
  return py::tuple_of_refs(text, spelling);
}

// The stored spelling a list of datetimes shares, or None.
py::Ref vector_reference_hook(py::BoundArgs& args) {
  const auto instants = args.get<std::vector<PyInstant>>(0);
  // An empty result means that the list has no one spelling to report, and becomes None.
  const auto reference = vector_reference(instants);
  return reference ? py::to_py(reference->as_storage_string()) : py::none();
}

// C++ leaves open which of the two arguments is evaluated first, so when both texts are bad either
// error may be the one raised.
py::Ref spell_instant_hook(py::BoundArgs& args) {
  return spell_instant(instant_arg(args, 0), reference_arg(args, 1));
}

py::Ref spell_instants_hook(py::BoundArgs& args) {
  std::vector<Instant> instants;
  // The instants are parsed in order and the first bad one raises, before the reference is looked
  // at.
  for (const auto& text : args.get<std::vector<std::string>>(0)) {
    auto parsed = timestamps::parse_rfc3339(text);
    if (!parsed) InvalidParameterError::new_err(parsed.error()).raise();
    instants.push_back(*parsed);
  }
  // One reference applies to the whole list; the instants cannot each have their own.
  return spell_instants(instants, reference_arg(args, 1));
}

py::Ref render_hook(py::BoundArgs& args) {
  return py::to_py(render_catalog_timestamp(instant_arg(args, 0), reference_arg(args, 1)));
}

py::Ref period_text(py::BoundArgs& args) {
  return py::to_py(pyany_to_period(args.raw(0)).to_iso8601());
}

// Compares well with array_parts: this hook shows what survives both directions, that one what the
// engine holds in between.
py::Ref array_roundtrip(py::BoundArgs& args) {
  return numpy_from_typed(typed_array_from_numpy(args.raw(0)));
}

// (shape, engine dtype name, element bytes) as the engine holds the array.
py::Ref array_parts(py::BoundArgs& args) {
  // For a 2 by 3 array of 8-byte elements the shape is [2, 3] and the data is 48 bytes long.
  const TypedArray array = typed_array_from_numpy(args.raw(0));
  py::Ref shape = py::check(PyList_New(0));
  for (size_t d : array.shape()) {
    py::Ref n = py::to_py(static_cast<uint64_t>(d));
    py::check_status(PyList_Append(shape.get(), n.get()));
  }
  py::Ref name = py::to_py(dtype::name(array.dtype()));
  const auto& bytes = array.bytes();
  // PyBytes_FromStringAndSize copies the data, so the result stays valid after array is gone. The
  // length is passed explicitly because element bytes may contain zeros.
  py::Ref data = py::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<Py_ssize_t>(bytes.size())));
  return py::tuple_of_refs(shape, name, data);
}

// [(name, kind)] of the map a dict becomes, in the map's order.
py::Ref feature_kinds(py::BoundArgs& args) {
  // Indexed by the number of the value's kind, so a kind added or moved in the engine needs the
  // same change here.
  static constexpr std::string_view kKinds[] = {"Int", "Float", "Bool", "Str"};
  py::Ref list = py::check(PyList_New(0));
  // Shows which kind each Python value was given, which features_roundtrip alone might not reveal.
  // The names come out in the order of the engine's map, which need not be that of the dict.
  for (const auto& [name, value] : features_from_dict(args.raw(0))) {
    py::Ref n = py::to_py(std::string_view(name));
    py::Ref k = py::to_py(kKinds[static_cast<size_t>(value.kind())]);
    py::Ref pair = py::tuple_of_refs(n, k);
    py::check_status(PyList_Append(list.get(), pair.get()));
  }
  return list;
}

py::Ref features_roundtrip(py::BoundArgs& args) {
  return features_to_dict(features_from_dict(args.raw(0)));
}

// (implied element type text, decoded step values) of from_values rows.
py::Ref from_values_payload_hook(py::BoundArgs& args) {
  // The element type is optional; without it the decoding has only the rows to go by.
  const auto declared = args.get_opt<std::string>(1);
  const DecodedValues decoded = from_values_payload(args.raw(0), declared);
  // Worked out from the decoded values and not copied from the declared type, so a test can see
  // what the rows imply. It is None when they imply no type.
  const auto implied = codec::element_type_of(decoded);
  py::Ref type = implied ? py::to_py(implied->to_string()) : py::none();
  py::Ref values = decoded_to_py(decoded);
  return py::tuple_of_refs(type, values);
}

}  // namespace

// The docstrings are given here, to function_def, since the signatures above carry none. The list
// has no terminating entry because hook_table appends further hooks after it.
std::vector<PyMethodDef> conversion_hook_defs() {
  return {
      py::function_def<kInstantParts, instant_parts>("UTC text and spelling of a datetime."),
      py::function_def<kVectorReference, vector_reference_hook>(
          "The one spelling of a list of datetimes."),
      py::function_def<kSpellInstant, spell_instant_hook>(
          "A datetime of an RFC 3339 instant in a stored spelling (None: unspecified)."),
      py::function_def<kSpellInstants, spell_instants_hook>("spell_instant over a list."),
      py::function_def<kRender, render_hook>("The catalog text of an RFC 3339 instant."),
      py::function_def<kPeriodText, period_text>("The ISO 8601 text of a period argument."),
      py::function_def<kArrayRoundtrip, array_roundtrip>("A numpy array through the engine."),
      py::function_def<kArrayParts, array_parts>("Shape, dtype and bytes the engine holds."),
      py::function_def<kFeatureKinds, feature_kinds>("Names and kinds of a feature dict."),
      py::function_def<kFeaturesRoundtrip, features_roundtrip>(
          "A feature dict through the engine."),
      py::function_def<kFromValuesPayload, from_values_payload_hook>(
          "The inferred type and values of from_values rows."),
  };
}

}  // namespace kestrava::pyext
