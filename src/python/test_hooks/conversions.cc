/*
 * Exposes the argument and result converters of the bindings as plain Python functions, so that
 * each can be exercised without opening a store. A hook converts its argument, runs one converter
 * or a pair of opposite ones, and returns the outcome as text, tuples, lists or dicts that Python
 * can compare. The hooks keep no state between calls and may be called in any order; errors are
 * raised through the same unwrap and exception types the Store methods use. conversion_hook_defs
 * gathers them into the method list that makes them callable.
 */
#include "test_hooks/conversions.h"

#include <optional>
#include <string>
#include <vector>

#include "binding/args.h"
#include "binding/calls.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "conversions/arrays.h"
#include "conversions/descriptors.h"
#include "conversions/element_values.h"
#include "conversions/enums.h"
#include "conversions/exceptions.h"
#include "conversions/features.h"
#include "conversions/instants.h"
#include "conversions/listing.h"
#include "conversions/metadata.h"
#include "conversions/paths.h"
#include "types/hash.h"

namespace kestrava::pyext {

namespace {

// The time reference of a stored spelling; none for no text.
std::optional<TimeReference> reference_of(const std::optional<std::string>& text) {
  // No text and bad text are different cases: the first is a valid "none", the second goes to the
  // parser, whose error is unwrapped.
  if (!text) return std::nullopt;
  return unwrap(TimeReference::parse(*text));
}

Instant instant_of(const std::string& rfc3339) {
  return unwrap(timestamps::parse_rfc3339(rfc3339));
}

constexpr py::Param kOneObject[] = {py::arg("obj")};
constexpr py::Signature kInstantParts{"instant_parts", "", py::Receiver::None, kOneObject,
    "UTC text and spelling of a datetime."};

// (RFC 3339 text of the UTC instant, stored spelling) of one datetime.
py::Ref instant_parts(py::Args<kInstantParts>& args) {
  // The two results separate what a datetime says from how it says it. For 05:00 at seven hours
  // behind UTC, the text names the instant 12:00 UTC and the spelling keeps the offset.
  const auto instant = args.get<"obj", PyInstant>();
  py::Ref text = py::to_py(timestamps::to_rfc3339(instant.instant));
  py::Ref spelling = py::to_py(instant.time_reference.as_storage_string());
  return py::tuple_of_refs(text, spelling);
}

constexpr py::Signature kVectorReference{"vector_reference", "", py::Receiver::None, kOneObject,
    "The one spelling of a list of datetimes."};

// The stored spelling a list of datetimes shares, or None.
py::Ref vector_reference_hook(py::Args<kVectorReference>& args) {
  const auto instants = args.get<"obj", std::vector<PyInstant>>();
  // The reference is computed for the list as a whole, not per element, and an empty result
  // becomes None.
  const auto reference = vector_reference(instants);
  return reference ? py::to_py(reference->as_storage_string()) : py::none();
}

constexpr py::Param kInstantAndReference[] = {py::arg("instant"), py::arg("time_reference")};
constexpr py::Signature kSpellInstant{"spell_instant", "", py::Receiver::None, kInstantAndReference,
    "A datetime of an RFC 3339 instant in a stored spelling (None: unspecified)."};

py::Ref spell_instant_hook(py::Args<kSpellInstant>& args) {
  // Both arguments are converted inside the call, and C++ does not fix their order. With a bad
  // instant and a bad reference together, either error may be the one raised.
  return spell_instant(instant_of(args.get<"instant", std::string>()),
                       reference_of(args.get_opt<"time_reference", std::string>()));
}

constexpr py::Param kInstantsAndReference[] = {py::arg("instants"), py::arg("time_reference")};
constexpr py::Signature kSpellInstants{"spell_instants", "", py::Receiver::None,
                                       kInstantsAndReference,
    "spell_instant over a list."};

py::Ref spell_instants_hook(py::Args<kSpellInstants>& args) {
  std::vector<Instant> instants;
  // The vector returned by get is a temporary, but the range-for keeps it alive until the loop
  // ends, so the references to its strings stay valid.
  for (const auto& text : args.get<"instants", std::vector<std::string>>()) {
    instants.push_back(instant_of(text));
  }
  // One reference applies to the whole list; it is parsed once, after every instant has been
  // parsed.
  return spell_instants(instants, reference_of(args.get_opt<"time_reference", std::string>()));
}

constexpr py::Signature kRender{"render_catalog_timestamp", "", py::Receiver::None,
                                kInstantAndReference,
    "The catalog text of an RFC 3339 instant."};

py::Ref render_hook(py::Args<kRender>& args) {
  // Named locals fix the order here: a bad instant is reported before a bad time reference is
  // looked at.
  const Instant instant = instant_of(args.get<"instant", std::string>());
  const auto reference = reference_of(args.get_opt<"time_reference", std::string>());
  return py::to_py(render_catalog_timestamp(instant, reference));
}

constexpr py::Signature kPeriodText{"period_text", "", py::Receiver::None, kOneObject,
    "The ISO 8601 text of a period argument."};

py::Ref period_text(py::Args<kPeriodText>& args) {
  // The object is passed on unconverted, because pyany_to_period is the code being exercised and
  // has to see what the caller gave. The other hooks that use raw do so for the same reason.
  return py::to_py(pyany_to_period(args.raw<"obj">()).to_iso8601());
}

constexpr py::Signature kArrayRoundtrip{"array_roundtrip", "", py::Receiver::None, kOneObject,
    "A numpy array through the engine."};

py::Ref array_roundtrip(py::Args<kArrayRoundtrip>& args) {
  // Both directions run back to back with only the engine's array in between, so a difference
  // between input and output comes from one of these two converters.
  return numpy_from_typed(typed_array_from_numpy(args.raw<"obj">()));
}

constexpr py::Signature kArrayParts{"array_parts", "", py::Receiver::None, kOneObject,
    "Shape, dtype and bytes the engine holds."};

// (shape, engine dtype name, element bytes) as the engine holds the array.
py::Ref array_parts(py::Args<kArrayParts>& args) {
  // Held in a named local because `bytes` below refers into it. An array of 2 by 3 eight-byte
  // elements, held unchanged, gives [2, 3] and 48 bytes.
  const TypedArray array = typed_array_from_numpy(args.raw<"obj">());
  py::Ref shape = py::check(PyList_New(0));
  for (size_t d : array.shape()) {
    py::Ref n = py::to_py(static_cast<uint64_t>(d));
    py::check_status(PyList_Append(shape.get(), n.get()));
  }
  py::Ref name = py::to_py(dtype::name(array.dtype()));
  const auto& bytes = array.bytes();
  // PyBytes_FromStringAndSize copies the buffer, so the returned object does not depend on
  // `array`, which is gone once the hook returns.
  py::Ref data = py::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<Py_ssize_t>(bytes.size())));
  return py::tuple_of_refs(shape, name, data);
}

constexpr py::Signature kFeatureKinds{"feature_kinds", "", py::Receiver::None, kOneObject,
    "Names and kinds of a feature dict."};

// [(name, kind)] of the map a dict becomes, in the map's order.
py::Ref feature_kinds(py::Args<kFeatureKinds>& args) {
  // Indexed by the numeric value of the feature's kind, so the names must stay in the order of
  // that enum, and a new kind needs an entry here before this hook can show it.
  static constexpr std::string_view kKinds[] = {"Int", "Float", "Bool", "Str"};
  py::Ref list = py::check(PyList_New(0));
  for (const auto& [name, value] : features_from_dict(args.raw<"obj">())) {
    py::Ref n = py::to_py(std::string_view(name));
    py::Ref k = py::to_py(kKinds[static_cast<size_t>(value.kind())]);
    py::Ref pair = py::tuple_of_refs(n, k);
    py::check_status(PyList_Append(list.get(), pair.get()));
  }
  return list;
}

constexpr py::Signature kFeaturesRoundtrip{"features_roundtrip", "", py::Receiver::None, kOneObject,
    "A feature dict through the engine."};

py::Ref features_roundtrip(py::Args<kFeaturesRoundtrip>& args) {
  // Goes through the engine's feature map and back, so the dict returned is a new one built from
  // what the map held.
  return features_to_dict(features_from_dict(args.raw<"obj">()));
}

constexpr py::Param kPayloadParams[] = {py::arg("values"), py::opt("element_type", "None")};
constexpr py::Signature kFromValuesPayload{"from_values_payload", "", py::Receiver::None,
                                           kPayloadParams,
    "The inferred type and values of from_values rows."};

// (implied element type text, decoded step values) of from_values rows.
py::Ref from_values_payload_hook(py::Args<kFromValuesPayload>& args) {
  const auto declared = args.get_opt<"element_type", std::string>();
  const DecodedValues decoded = from_values_payload(args.raw<"values">(), declared);
  // The type is read off the decoded values, not copied from the `element_type` argument, so the
  // hook shows what the rows turned into. When the values imply no type, the first item is None.
  const auto implied = codec::element_type_of(decoded);
  py::Ref type = implied ? py::to_py(implied->to_string()) : py::none();
  py::Ref values = decoded_to_py(decoded);
  return py::tuple_of_refs(type, values);
}

// Owns `value` for the length of the call. The dict adds its own reference, so dropping this one
// at the end leaves the entry alive, and callers can pass a fresh temporary without a leak.
void put(PyObject* dict, const char* key, py::Ref value) {
  py::check_status(PyDict_SetItemString(dict, key, value.get()));
}

// Calls `convert` only when there is a value, so the converters need not handle the empty case.
// Each must return a py::Ref, the type of the None branch. The parameter tables mean a different
// function when they write py::opt.
template <class T, class F>
py::Ref opt(const std::optional<T>& v, F&& convert) {
  return v ? convert(*v) : py::none();
}

py::Ref text(std::string_view v) { return py::to_py(v); }

constexpr py::Signature kListFilter{"list_filter", "", py::Receiver::None, kListKeywordParams,
    "The filter the listing keywords build."};

// Every field of the filter the keywords build, None where unset.
py::Ref list_filter_hook(py::Args<kListFilter>& args) {
  // The same two calls that the export and removal methods make, so the dict shows the very filter
  // those methods would hand to the engine for these keywords.
  const ListFilter f = build_list_filter(ListKeywords::from_args(args));
  py::Ref d = py::check(PyDict_New());
  // A borrowed pointer that is valid only while `d` holds the dict; `d` remains the owner and is
  // what gets returned.
  PyObject* o = d.get();
  put(o, "owner_id", opt(f.owner_id, [](int64_t v) { return py::to_py(v); }));
  // Enums are shown by their engine names, and the periods and the instant further down by their
  // text forms, so the expected values can be written as plain strings.
  put(o, "owner_category", opt(f.owner_category, [](OwnerCategory c) {
        return text(owner_category_name(c));
      }));
  put(o, "owner_type", opt(f.owner_type, [](const std::string& v) { return text(v); }));
  put(o, "time_series_type", opt(f.time_series_type, [](TimeSeriesType t) {
        return text(time_series_type::name(t));
      }));
  put(o, "name", opt(f.name, [](const std::string& v) { return text(v); }));
  put(o, "name_glob", opt(f.name_glob, [](const std::string& v) { return text(v); }));
  put(o, "component_field", opt(f.component_field, [](const std::string& v) { return text(v); }));
  put(o, "zoneless", opt(f.zoneless, [](bool v) { return py::to_py_bool(v); }));
  put(o, "resolution", opt(f.resolution, [](const Period& p) { return py::to_py(p.to_iso8601()); }));
  put(o, "interval", opt(f.interval, [](const Period& p) { return py::to_py(p.to_iso8601()); }));
  put(o, "initial_timestamp", opt(f.initial_timestamp, [](Instant t) {
        return py::to_py(timestamps::to_rfc3339(t));
      }));
  put(o, "length", opt(f.length, [](uint64_t v) { return py::to_py(v); }));
  // A features filter that is set but has no entries gives an empty dict, not None, which keeps it
  // apart from a filter without features.
  put(o, "features", opt(f.features, [](const Features& m) { return features_to_dict(m); }));
  // A plain bool with no unset state, so this key holds True or False where the others may hold
  // None.
  put(o, "features_exact", py::to_py_bool(f.features_exact));
  return d;
}

constexpr py::Param kSampleRowParams[] = {py::arg("kind")};
constexpr py::Signature kSampleRow{"sample_metadata", "", py::Receiver::None, kSampleRowParams,
    "The dict of a fixed catalog row."};

// metadata_to_dict of a fixed row: "full" (a static series with every
// attribute), "bare" (a derived forecast view with nothing optional) or
// "axis" (a zoneless series on explicit instants).
py::Ref sample_metadata(py::Args<kSampleRow>& args) {
  const auto kind = args.get<"kind", std::string>();
  TimeSeriesMetadata row;
  // These fields are common to the three kinds. Whatever a branch below does not assign keeps the
  // default of TimeSeriesMetadata, and that is how the "bare" row comes to have its optional
  // fields unset.
  row.owner_id = 7;
  row.owner_type = "Generator";
  row.name = "max_active_power";
  // The hash is that of a default-constructed array, while the shape is set separately to 24 by 2.
  // No array with this shape is built, as only the row's conversion to a dict is of interest.
  row.data_hash = hash::array_hash(TypedArray());
  row.set_array_shape(std::vector<size_t>{24, 2});
  if (kind == "full") {
    row.id = TimeSeriesId{42};
    row.owner_category = OwnerCategory::SupplementalAttribute;
    row.features = {{"scenario", FeatureValue::Str("high")}, {"year", FeatureValue::Int(2030)}};
    row.initial_timestamp = Instant::at(2024, 3, 1, 12, 0, 0, 250'000'000);
    // 3'600'000 ms is one hour and the horizon's 86'400'000 ms is 24 hours, while the interval is
    // a calendar month. The row thus carries both fixed and calendar periods into the dict.
    row.resolution = Period::fixed_millis(3'600'000);
    row.horizon = Period::fixed_millis(86'400'000);
    row.interval = Period::months(1);
    row.count = 3;
    row.percentiles = std::vector<double>{0.1, 0.9};
    row.units = "MW";
    row.quantity_kind = "power";
    row.unit_system = UnitSystem::ComponentBase;
    row.time_reference = TimeReference::FixedOffset{-420};
    row.component_field = "p";
    row.application_data = "";
    row.element_type = ElementType::Tuple(2, Dtype::F64);
  } else if (kind == "bare") {
    // Only the type is set, so this row shows how the dict conversion treats absent values.
    row.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  } else if (kind == "axis") {
    row.time_series_type = TimeSeriesType::NonSequentialTimeSeries;
    row.time_reference = TimeReference::Zoneless{};
    // The instants are listed one by one and unevenly spaced, midnight on 1 January and 06:00 on 2
    // January, 30 hours apart. They stand in place of the start and resolution that "full" sets.
    row.timestamps = std::vector<Instant>{Instant::at(2024, 1, 1), Instant::at(2024, 1, 2, 6)};
  } else {
    // An unknown kind is an error, not a row with only the common fields, so a misspelt name in a
    // test cannot pass for "bare".
    InvalidParameterError::new_err("unknown sample row " + kind).raise();
  }
  return metadata_to_dict(row);
}

constexpr py::Signature kRequestedType{"requested_type", "", py::Receiver::None, kOneObject,
    "The engine type of an argument."};

// (engine name, engine code) of a time_series_type argument.
py::Ref requested_type(py::Args<kRequestedType>& args) {
  // Going through convert, rather than raw, leaves it to the argument layer to run the converter,
  // as static_read does for its reader.
  const TimeSeriesType t = args.convert<"obj">([](PyObject* o) { return pyany_to_requested_type(o); });
  // Name and code are both derived from the one converted value, so a test can check that they
  // belong together.
  py::Ref name = text(time_series_type::name(t));
  py::Ref code = py::to_py(time_series_type::code(t));
  return py::tuple_of_refs(name, code);
}

constexpr py::Param kCatalogParams[] = {py::opt("catalog", "None"),
                                        py::opt("default_memory", "False")};
constexpr py::Signature kParseCatalog{"parse_catalog", "", py::Receiver::None, kCatalogParams,
    "The catalog placement."};

py::Ref parse_catalog_hook(py::Args<kParseCatalog>& args) {
  // A missing default_memory counts as false. A missing catalog stays an empty optional, so it is
  // parse_catalog that chooses the placement in that case.
  const auto mode = parse_catalog(args.get_opt<"catalog", std::string>(), args.get_or<"default_memory", bool>(false));
  // Every mode other than Memory is printed as "Attached", so a further mode would need its own
  // name here to be told apart.
  return text(mode == CatalogMode::Memory ? "Memory" : "Attached");
}

// The first two parameters stand for what would be inferred from the data and must be passed,
// though the reference may be None. The keyword-only ones are the descriptors a caller may state,
// and their names must match those DescriptorArgs::from_args looks up.
constexpr py::Param kResolveParams[] = {
    py::arg("inferred_dtype"),          py::arg("inferred_reference"),
    py::kwonly("application_data", "None"), py::kwonly("element_type", "None"),
    py::kwonly("units", "None"),        py::kwonly("quantity_kind", "None"),
    py::kwonly("unit_system", "None"),  py::kwonly("component_field", "None"),
    py::kwonly("time_reference", "None"),
};
constexpr py::Signature kResolve{"resolve_descriptors", "", py::Receiver::None, kResolveParams,
    "The descriptors the keywords resolve to."};

// The Descriptors of the seven keywords over an inferred scalar dtype and an
// inferred stored spelling (None: none inferred), as a dict.
py::Ref resolve_descriptors(py::Args<kResolve>& args) {
  const auto dtype_name = args.get<"inferred_dtype", std::string>();
  const auto dtype = dtype::parse(dtype_name);
  // An unknown name gives an empty result, so this has to come before `*dtype` is read. The
  // message repeats the text the caller passed.
  if (!dtype) InvalidParameterError::new_err("unknown dtype " + dtype_name).raise();
  const auto inferred = reference_of(args.get_opt<"inferred_reference", std::string>());
  // The dtype enters as a scalar element type, the starting point over which a given element_type
  // keyword is resolved. With "inferred_dtype" alone, no tuple type is ever proposed by this hook.
  const Descriptors d =
      DescriptorArgs::from_args(args).resolve(ElementType::Scalar(*dtype), inferred);
  // Shorthand for the descriptors that are already text; the unit system and the time reference go
  // through `opt` because they must first be turned into text.
  auto opt_text = [](const std::optional<std::string>& v) { return v ? text(*v) : py::none(); };
  py::Ref out = py::check(PyDict_New());
  PyObject* o = out.get();
  put(o, "application_data", opt_text(d.application_data));
  put(o, "element_type", py::to_py(d.element_type.to_string()));
  put(o, "units", opt_text(d.units));
  put(o, "quantity_kind", opt_text(d.quantity_kind));
  put(o, "unit_system", opt(d.unit_system, [](UnitSystem u) { return text(unit_system_name(u)); }));
  put(o, "component_field", opt_text(d.component_field));
  put(o, "time_reference", opt(d.time_reference, [](const TimeReference& r) {
        return py::to_py(r.as_storage_string());
      }));
  return out;
}

}  // namespace

// A hook can be called from Python only if it is listed here. The list has no zeroed end entry,
// which a CPython method table needs, so it has to be closed before being used as one. CPython
// keeps pointers to the entries it is given, so the storage they finally live in must neither move
// nor be freed while the functions exist.
std::vector<PyMethodDef> conversion_hook_defs() {
  return {
      py::function_def<kInstantParts, instant_parts>(),
      py::function_def<kVectorReference, vector_reference_hook>(),
      py::function_def<kSpellInstant, spell_instant_hook>(),
      py::function_def<kSpellInstants, spell_instants_hook>(),
      py::function_def<kRender, render_hook>(),
      py::function_def<kPeriodText, period_text>(),
      py::function_def<kArrayRoundtrip, array_roundtrip>(),
      py::function_def<kArrayParts, array_parts>(),
      py::function_def<kFeatureKinds, feature_kinds>(),
      py::function_def<kFeaturesRoundtrip, features_roundtrip>(),
      py::function_def<kFromValuesPayload, from_values_payload_hook>(),
      py::function_def<kListFilter, list_filter_hook>(),
      py::function_def<kSampleRow, sample_metadata>(),
      py::function_def<kRequestedType, requested_type>(),
      py::function_def<kParseCatalog, parse_catalog_hook>(),
      py::function_def<kResolve, resolve_descriptors>(),
  };
}

}  // namespace kestrava::pyext
