/*
 * Converts per-step composite values between Python lists and dicts and the engine's
 * DecodedValues, in both directions. Going out, the codec decodes an array and each row is rebuilt
 * by the step_object overload for its type. Coming in, an iterable is copied to a list and each
 * row is read by the item lookups of one kind, which the caller names or infer_kind finds from the
 * rows. encode_element_values then has the codec lay the rows out as an array, while
 * from_values_payload returns them still decoded. A failed Python call leaves its error set and
 * unwinds as py::ErrorSet, so code that carries on after a failure must clear the error first.
 */
#include "conversions/element_values.h"

#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "binding/args.h"
#include "binding/calls.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "conversions/arrays.h"
#include "conversions/exceptions.h"

namespace kestrava::pyext {

namespace {

using Kind = ElementType::Kind;

// row[key], Python's subscription with its own errors.
py::Ref item(PyObject* row, const char* key) {
  py::Ref name = py::to_py(std::string_view(key));
  return py::check(PyObject_GetItem(row, name.get()));
}

// Whether row[key] can be looked up; any failure only means it cannot.
bool has_item(PyObject* row, const char* key) {
  py::Ref name = py::to_py(std::string_view(key));
  PyObject* value = PyObject_GetItem(row, name.get());
  if (value == nullptr) {
    // An error left set here would make a later next() take the plain end of an iterator for a
    // failure.
    PyErr_Clear();
    return false;
  }
  // The lookup returned a new reference, and only its existence matters here.
  Py_DECREF(value);
  return true;
}

double number(PyObject* o) { return py::FromPy<double>::extract(o, py::Where{}); }

std::vector<double> numbers(PyObject* o) {
  return py::FromPy<std::vector<double>>::extract(o, py::Where{});
}

double number_item(PyObject* row, const char* key) {
  py::Ref value = item(row, key);
  return number(value.get());
}

// The next item of an iterator, or an empty Ref at its end.
py::Ref next(PyObject* iterator) {
  PyObject* value = PyIter_Next(iterator);
  // PyIter_Next returns null both at the end and on failure; only the error indicator tells the
  // two apart.
  if (value == nullptr && PyErr_Occurred() != nullptr) throw py::ErrorSet{};
  return py::Ref::steal(value);
}

// Calls f(row) for every item of a list.
template <class F>
void for_each_item(PyObject* list, F&& f) {
  // The length is read once. If f runs Python code that shortens the list, PyList_GetItem fails on
  // the missing index and that error is thrown.
  const Py_ssize_t n = PyList_Size(list);
  if (n < 0) throw py::ErrorSet{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = PyList_GetItem(list, i);  // borrowed
    if (row == nullptr) throw py::ErrorSet{};
    // f runs Python code that could drop the list's own reference, so the row is held for the
    // length of the call.
    py::Ref held = py::Ref::borrow(row);
    f(held.get());
  }
}

// The decoded values of one kind: step(row) for every row, in order.
template <class Out, class F>
Out collect(PyObject* list, F&& step) {
  // Out is one of the DecodedValues alternatives with a `rows` vector. A step that throws abandons
  // the rows gathered so far, so no partial result gets out.
  Out out;
  for_each_item(list, [&](PyObject* row) { out.rows.push_back(step(row)); });
  return out;
}

// Python lists and dicts of the decoded forms.
py::Ref float_list(std::span<const double> values) {
  py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    py::Ref v = py::to_py(values[i]);
    // PyList_SetItem takes over the reference even when it fails, hence release(): keeping
    // ownership here would drop the object twice.
    py::check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v.release()));
  }
  return list;
}

void set(PyObject* dict, const char* key, py::Ref value) {
  // Unlike PyList_SetItem, the dict takes its own reference, so `value` keeps its own and drops it
  // on return.
  py::check_status(PyDict_SetItemString(dict, key, value.get()));
}

py::Ref new_dict() { return py::check(PyDict_New()); }

// A tuple step comes back as a Python list, with its fields told apart by position alone.
py::Ref step_object(const std::vector<double>& row) { return float_list(row); }

py::Ref step_object(const LinearFunction& f) {
  py::Ref d = new_dict();
  set(d.get(), "proportional", py::to_py(f.proportional));
  set(d.get(), "constant", py::to_py(f.constant));
  return d;
}

py::Ref step_object(const QuadraticFunction& f) {
  py::Ref d = new_dict();
  set(d.get(), "quadratic", py::to_py(f.quadratic));
  set(d.get(), "proportional", py::to_py(f.proportional));
  set(d.get(), "constant", py::to_py(f.constant));
  return d;
}

// One dict per point, in curve order; a curve with no points gives [] rather than None.
py::Ref step_object(const std::vector<XyPoint>& curve) {
  py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(curve.size())));
  for (size_t i = 0; i < curve.size(); ++i) {
    py::Ref point = new_dict();
    set(point.get(), "x", py::to_py(curve[i].x));
    set(point.get(), "y", py::to_py(curve[i].y));
    py::check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), point.release()));
  }
  return list;
}

// The two lists are built independently, so each keeps its own length.
py::Ref step_object(const StepFunction& f) {
  py::Ref d = new_dict();
  set(d.get(), "x", float_list(f.x));
  set(d.get(), "y", float_list(f.y));
  return d;
}

// The static type of a row picks the step_object overload, so a new decoded form needs an overload
// declared above this template. Zero rows give an empty list.
template <class Rows>
py::Ref rows_list(const Rows& rows) {
  py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (size_t i = 0; i < rows.size(); ++i) {
    py::Ref step = step_object(rows[i]);
    py::check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), step.release()));
  }
  return list;
}

// The kind the first deciding row implies, or nothing when every row is
// empty. Failed lookups are silent; a row that is not iterable is refused.
std::optional<Kind> infer_kind(PyObject* list) {
  // The order of the tests matters. {"quadratic": 1, "proportional": 2, "constant": 3} also
  // answers "proportional", so testing that key first would call it linear. The key tests also
  // come before iteration because a dict is iterable: {"x": [0, 1], "y": [5]} would otherwise
  // yield its key "x" and pass for a tuple.
  const Py_ssize_t n = PyList_Size(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref row = py::Ref::borrow(PyList_GetItem(list, i));
    if (has_item(row.get(), "quadratic")) return Kind::QuadraticFunction;
    if (has_item(row.get(), "proportional")) return Kind::LinearFunction;
    if (has_item(row.get(), "x") && has_item(row.get(), "y")) return Kind::PiecewiseStep;
    PyObject* iterator = PyObject_GetIter(row.get());
    if (iterator == nullptr) {
      // Only "not iterable" refuses the row; an __iter__ that raises is the
      // row's own error and reaches the caller.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::ErrorSet{};
      PyErr_Clear();
      InvalidParameterError::new_err(
          fmt::format("from_values takes per-timestep composite values (a cost curve, a linear "
                      "function, a tuple), and row {} is {}. A series of plain numbers is "
                      "`data=` on the constructor, which needs no encoding.",
                      i, py::type_name(row.get())))
          .raise();
    }
    py::Ref held = py::Ref::steal(iterator);
    py::Ref first = next(iterator);
    // An empty row fits both a curve and a tuple, so the next row is asked: [[], [1.0, 2.0]] is
    // decided by its second row.
    if (!first) continue;
    // Only the first item is examined. [{"x": 0, "y": 1}] is a curve; in [5.0, 6.0] the lookup on
    // 5.0 fails silently and the row is a tuple.
    if (has_item(first.get(), "x") && has_item(first.get(), "y")) return Kind::PiecewiseLinear;
    return Kind::Tuple;
  }
  return std::nullopt;
}

// With no rows to look at, the chosen alternative alone carries the kind. from_values_payload
// refuses scalars and tuples before calling this.
DecodedValues empty_of_kind(Kind kind) {
  switch (kind) {
    case Kind::Scalar: return DecodedValues::Raw{};
    case Kind::Tuple: return DecodedValues::Tuple{};
    case Kind::LinearFunction: return DecodedValues::LinearFunction{};
    case Kind::QuadraticFunction: return DecodedValues::QuadraticFunction{};
    case Kind::PiecewiseLinear: return DecodedValues::PiecewiseLinear{};
    case Kind::PiecewiseStep: return DecodedValues::PiecewiseStep{};
  }
  fatal("unknown element kind");
}

// A declaration agrees with the values when the kinds match and, for tuples,
// the arity and dtype too (values always encode to f64).
bool agrees(const ElementType& declared, const ElementType& implied) {
  // For example, a declared "tuple(3,f64)" against an implied arity of 2 passes the kind test and
  // fails on arity. The other kinds have no further parameter compared here.
  if (declared.kind() != implied.kind()) return false;
  if (declared.kind() != Kind::Tuple) return true;
  return declared.arity() == implied.arity() && declared.dtype() == implied.dtype();
}

}  // namespace

// `leading` counts the axes before the stored rows. A codec refusal is raised by unwrap, so None
// does not stand for a failure.
py::Ref decoded_or_none(const TypedArray& array, const ElementType& element_type,
                        size_t leading) {
  return decoded_to_py(unwrap(codec::decode(array, element_type, leading)));
}

py::Ref decoded_to_py(const DecodedValues& decoded) {
  return std::visit(
      [](const auto& v) -> py::Ref {
        using V = std::decay_t<decltype(v)>;
        // Raw maps to None, which keeps it distinct from a composite series of zero steps, which
        // gives []. The branch is settled at compile time, so rows_list is not instantiated for
        // Raw.
        if constexpr (std::is_same_v<V, DecodedValues::Raw>) {
          return py::none();
        } else {
          return rows_list(v.rows);
        }
      },
      decoded.value);
}

// `list` must be a real Python list, as PySequence_List makes. Rows are read as `kind` says,
// without inference: a missing key raises the lookup's own error, and keys that are not looked up
// are ignored.
DecodedValues py_to_decoded(PyObject* list, Kind kind) {
  switch (kind) {
    // from_values_payload refuses scalars earlier with its own text, and infer_kind does not
    // return this kind, so this refusal serves callers that pass a declared kind straight in.
    case Kind::Scalar:
      InvalidParameterError::new_err(
          "a scalar element_type has no values to encode: pass the numpy array to "
          "add_time_series directly")
          .raise();
    case Kind::Tuple:
      // Row lengths are not compared here; rows of unequal length go on to the codec as they are.
      return collect<DecodedValues::Tuple>(list, [](PyObject* row) { return numbers(row); });
    case Kind::LinearFunction:
      return collect<DecodedValues::LinearFunction>(list, [](PyObject* row) {
        // Braced initialisers evaluate in order: the lookups run as listed.
        return LinearFunction{number_item(row, "proportional"), number_item(row, "constant")};
      });
    case Kind::QuadraticFunction:
      return collect<DecodedValues::QuadraticFunction>(list, [](PyObject* row) {
        return QuadraticFunction{number_item(row, "quadratic"), number_item(row, "proportional"),
                                 number_item(row, "constant")};
      });
    case Kind::PiecewiseLinear:
      return collect<DecodedValues::PiecewiseLinear>(list, [](PyObject* row) {
        py::Ref iterator = py::check(PyObject_GetIter(row));
        std::vector<XyPoint> curve;
        // The empty Ref at the iterator's end stops the loop, while a failing iterator throws out
        // of next(). An empty row therefore gives a curve with no points.
        while (py::Ref point = next(iterator.get())) {
          curve.push_back(XyPoint{number_item(point.get(), "x"), number_item(point.get(), "y")});
        }
        return curve;
      });
    case Kind::PiecewiseStep:
      return collect<DecodedValues::PiecewiseStep>(list, [](PyObject* row) {
        // x is looked up and converted in full before y is touched, so a row with both wrong
        // reports x. The two lengths are not compared here.
        py::Ref x = item(row, "x");
        StepFunction f;
        f.x = numbers(x.get());
        py::Ref y = item(row, "y");
        f.y = numbers(y.get());
        return f;
      });
  }
  fatal("unknown element kind");
}

DecodedValues from_values_payload(PyObject* values, const std::optional<std::string>& declared) {
  std::optional<ElementType> declared_type;
  // Parsed before `values` is iterated, so an unknown element type is refused without consuming a
  // generator.
  if (declared) declared_type = parse_element_type(*declared);
  // The values are walked more than once, to infer the kind and then to decode, which a one-shot
  // iterable would not survive; the copy also gives them a length.
  py::Ref list = py::check(PySequence_List(values));
  // Tested before emptiness, so a scalar declaration gets this refusal with or without values.
  if (declared_type && declared_type->kind() == Kind::Scalar) {
    InvalidParameterError::new_err(
        fmt::format("from_values encodes composite per-timestep values (a cost curve, a linear "
                    "function, a tuple), and element_type \"{}\" is a scalar. A series of plain "
                    "numbers is `data=` on the constructor, which needs no encoding.",
                    *declared))
        .raise();
  }
  // Without rows there is nothing to infer from, so the declaration alone has to settle the kind.
  if (PyList_Size(list.get()) == 0) {
    if (!declared_type) {
      InvalidParameterError::new_err(
          "cannot infer an element_type from an empty `values`: declare element_type= to say "
          "what the series holds.")
          .raise();
    }
    if (declared_type->kind() == Kind::Tuple) {
      InvalidParameterError::new_err(
          fmt::format("an empty tuple series cannot be built from values, because a tuple's "
                      "arity lives in its rows and there are none. Encode it with "
                      "encode_element_values([], \"tuple({},{})\") and pass the array to the "
                      "constructor with the same element_type=.",
                      declared_type->arity(), dtype::name(declared_type->dtype())))
          .raise();
    }
    return empty_of_kind(declared_type->kind());
  }
  std::optional<Kind> kind = infer_kind(list.get());
  // No kind here means there are rows and all of them are empty, since the empty list was dealt
  // with above.
  if (!kind) {
    if (!declared_type) {
      InvalidParameterError::new_err(
          "cannot tell what these values are: every row is empty, which reads equally as a "
          "`piecewise_linear` curve with no points or a tuple with no fields. Declare "
          "`element_type=` to say which.")
          .raise();
    }
    // Only a tuple or a curve can be an empty sequence; the other composite kinds are recognised
    // by their keys.
    if (declared_type->kind() != Kind::Tuple && declared_type->kind() != Kind::PiecewiseLinear) {
      InvalidParameterError::new_err(
          fmt::format("element_type \"{0}\" disagrees with the values, whose rows are all empty "
                      "sequences -- which read as `piecewise_linear` curves with no points, not "
                      "as \"{0}\".",
                      *declared))
          .raise();
    }
    kind = declared_type->kind();
  }
  // Decoding follows the inferred kind even when another is declared. Quadratic rows declared
  // "linear_function" are thus read in full and refused below as a disagreement, instead of losing
  // their "quadratic" term.
  DecodedValues decoded = py_to_decoded(list.get(), *kind);
  if (declared_type) {
    // The implied type comes from the decoded rows, so it brings the arity and dtype that agrees()
    // needs for tuples. Without a declaration nothing is compared.
    const auto implied = codec::element_type_of(decoded);
    if (!implied || !agrees(*declared_type, *implied)) {
      InvalidParameterError::new_err(
          fmt::format("element_type \"{}\" disagrees with the values, which are \"{}\". Drop "
                      "the declaration -- from_values derives it.",
                      *declared, implied ? implied->to_string() : std::string("raw")))
          .raise();
    }
  }
  return decoded;
}

namespace {

// The "1" here is text for the signature; the value used is the fallback given to get_or in
// decode_element_values, so the two must change together.
constexpr py::Param kDecodeParams[] = {py::arg("data"), py::arg("element_type"),
                                       py::opt("leading_dims", "1")};
constexpr py::Signature kDecode{"decode_element_values", "", py::Receiver::None, kDecodeParams,
    "Decodes the per-step values of a composite series array.\n"
    "\n"
    "Arguments:\n"
    "  data: a numpy array whose trailing axes hold the stored rows of\n"
    "    element_type.\n"
    "  element_type: a canonical element-type text such as \"linear_function\" or\n"
    "    \"tuple(3,f64)\".\n"
    "  leading_dims: the number of axes before the rows: 1 for a static series,\n"
    "    2 for Deterministic, 3 for Probabilistic and Scenarios.\n"
    "Returns: one value per step in row-major order over the leading axes: a\n"
    "  list of floats for a tuple, a dict with \"proportional\" and \"constant\"\n"
    "  (and \"quadratic\" first for a quadratic function), a list of {\"x\", \"y\"}\n"
    "  points for a piecewise-linear curve, a dict of \"x\" and \"y\" lists for a\n"
    "  step function; None for a scalar element type or an array that is not\n"
    "  float64.\n"
    "Raises:\n"
    "  InvalidParameterError: an unknown element type, an unsupported dtype, or\n"
    "    rows that do not fit element_type."};

py::Ref decode_element_values(py::Args<kDecode>& args) {
  const auto element_type_text = args.get<"element_type", std::string>();
  const auto leading = args.get_or<"leading_dims", uint64_t>(1);
  // The array is converted before the element type is parsed, so when both are bad the array's
  // error is the one raised.
  const TypedArray array = typed_array_from_numpy(args.get<"data", ArrayArg>().object);
  const ElementType element_type = parse_element_type(element_type_text);
  return decoded_or_none(array, element_type, static_cast<size_t>(leading));
}

constexpr py::Param kEncodeParams[] = {py::arg("values"), py::arg("element_type"),
                                       py::opt("leading_dims", "None")};
constexpr py::Signature kEncode{"encode_element_values", "", py::Receiver::None, kEncodeParams,
    "Encodes per-step composite values into the float64 array a series stores.\n"
    "\n"
    "Arguments:\n"
    "  values: an iterable of step values in the forms decode_element_values\n"
    "    returns (any object answering the same item lookups will do).\n"
    "  element_type: a canonical element-type text other than a scalar dtype.\n"
    "  leading_dims: the leading axes the steps fill in row-major order;\n"
    "    (len(values),) when None.\n"
    "Returns: a new float64 array of shape (*leading_dims, width); ragged curves\n"
    "  are padded to the widest step.\n"
    "Raises:\n"
    "  InvalidParameterError: an unknown or scalar element type, or values that\n"
    "    do not fit it or the leading axes."};

py::Ref encode_element_values(py::Args<kEncode>& args) {
  const auto element_type_text = args.get<"element_type", std::string>();
  const auto leading = args.get_opt<"leading_dims", std::vector<uint64_t>>();
  const ElementType element_type = parse_element_type(element_type_text);
  // Copied to a list so that any iterable will do and the number of steps is known for the default
  // leading axis.
  py::Ref list = py::check(PySequence_List(args.raw<"values">()));
  // Only the kind steers the reading; arity and dtype reach the codec below with the full
  // element_type.
  const DecodedValues decoded = py_to_decoded(list.get(), element_type.kind());
  std::vector<size_t> dims;
  if (leading) {
    dims.assign(leading->begin(), leading->end());
  } else {
    // Three values without leading_dims give dims {3}, while six values with leading_dims=(2, 3)
    // give dims {2, 3}.
    dims.push_back(static_cast<size_t>(PyList_Size(list.get())));
  }
  // Whether the steps fill `dims` and fit element_type is left to the codec, whose refusal unwrap
  // raises.
  const TypedArray array = unwrap(codec::encode_as(decoded, dims, element_type));
  return numpy_from_typed(array);
}

}  // namespace

// The function and its signature have internal linkage, so other sources reach them only through
// the definition returned here.
PyMethodDef decode_element_values_def() {
  return py::function_def<kDecode, decode_element_values>();
}

PyMethodDef encode_element_values_def() {
  return py::function_def<kEncode, encode_element_values>();
}

}  // namespace kestrava::pyext
