// Argument binding for functions and methods called from Python: the
// declared parameters with their docstring (Signature), the text signature
// inspect reads, and BoundArgs, which binds positional and keyword arguments
// to parameters and extracts each with the note "while processing '{}'" on
// failure. Args<Sig> is what a function's body receives: it fetches each
// argument by the parameter's name, checked against Sig when the function is
// compiled:
//
//   constexpr py::Param kCloseParams[] = {py::kwonly("force", "False")};
//   constexpr py::Signature kClose{"close", "Store", py::Receiver::Self, kCloseParams,
//                                  "Closes the store.\n\nforce: ..."};
//   py::Ref close(PyStore& self, py::Args<kClose>& args) {
//     const bool force = args.get_or<"force", bool>(false);
//     ...
//   }
//
// A name the signature does not declare ("forse") fails to compile.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "binding/convert.h"
#include "binding/errors.h"

namespace kestrava::py {

enum class ParamKind : uint8_t { PositionalOrKeyword, KeywordOnly };

struct Param {
  std::string_view name;
  ParamKind kind = ParamKind::PositionalOrKeyword;
  // The default as the text signature shows it ("None", "3"); empty for a
  // required parameter.
  std::string_view default_text = {};
  constexpr bool required() const { return default_text.empty(); }
};

// A required parameter, by position or keyword.
constexpr Param arg(std::string_view name) { return {name}; }
// An optional parameter, by position or keyword.
constexpr Param opt(std::string_view name, std::string_view default_text) {
  return {name, ParamKind::PositionalOrKeyword, default_text};
}
// A keyword-only parameter (required when no default is given).
constexpr Param kwonly(std::string_view name, std::string_view default_text = {}) {
  return {name, ParamKind::KeywordOnly, default_text};
}

// What the first parameter of the text signature stands for.
enum class Receiver : uint8_t { None, Self, Cls };

// A callable's parameters and its docstring, written side by side so that
// the text describing the parameters is changed where they are. The body
// says what the callable does, its parameters (units, shapes), what it
// returns and the errors a caller should expect. A constructor's signature
// carries none: its text is its class's docstring.
struct Signature {
  std::string_view name;   // "create"
  std::string_view owner;  // "Store" for a method, empty for a module function
  Receiver receiver = Receiver::None;
  std::span<const Param> params = {};
  std::string_view doc = {};

  // "Store.create", as argument errors name the callable.
  std::string display() const;
  // "create($cls, path=None, *, in_memory=False)", the form inspect reads.
  std::string text_signature() const;
  // The text signature, the "--" marker line and the docstring body.
  std::string docstring() const { return docstring(doc); }
  // The same with another body (a class docstring after the constructor's
  // text signature).
  std::string docstring(std::string_view body) const;
};

// Whether a signature carries a docstring body; the class builder refuses,
// when it is compiled, to register a method or function without one.
template <const Signature& Sig>
inline constexpr bool kDocumented = !Sig.doc.empty();

// Texts joined end to end when compiled, so that docstrings of several
// signatures can share a paragraph: kJoined<kIntro, kKeywords>.
template <const std::string_view&... Parts>
inline constexpr auto kJoinedText = [] {
  std::array<char, (Parts.size() + ... + 0)> out{};
  size_t at = 0;
  ((std::copy(Parts.begin(), Parts.end(), out.begin() + at), at += Parts.size()), ...);
  return out;
}();
template <const std::string_view&... Parts>
inline constexpr std::string_view kJoined{kJoinedText<Parts...>.data(),
                                          kJoinedText<Parts...>.size()};

// A parameter name given as a template argument: args.get<"name", T>().
struct ParamName {
  static constexpr size_t kCapacity = 40;
  char text[kCapacity] = {};
  size_t size = 0;

  template <size_t N>
  consteval ParamName(const char (&literal)[N]) : ParamName(std::string_view(literal, N - 1)) {}
  consteval ParamName(std::string_view name) : size(name.size()) {
    if (name.size() > kCapacity) throw "parameter name too long";
    for (size_t i = 0; i < name.size(); ++i) text[i] = name[i];
  }
  constexpr std::string_view view() const { return {text, size}; }
};

// The position of parameter `Name` in `Sig`, or Sig.params.size() when Sig
// declares no such parameter.
template <const Signature& Sig, ParamName Name>
consteval size_t find_param() {
  for (size_t i = 0; i < Sig.params.size(); ++i) {
    if (Sig.params[i].name == Name.view()) return i;
  }
  return Sig.params.size();
}

// The arguments of one call bound to a signature's parameters, reached by
// position. Function bodies take Args<Sig> (below), which reaches them by
// name; a body still declared with BoundArgs& keeps compiling.
class BoundArgs {
 public:
  static constexpr size_t kMaxParams = 32;

  explicit BoundArgs(const Signature& sig) : sig_(sig) {}

  // Binds vectorcall arguments (keyword values follow the positional ones).
  // Raises TypeError for too many positional arguments, an unknown keyword,
  // an argument given twice or a missing required one.
  void bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // The same from an argument tuple and an optional keyword dict.
  void bind(PyObject* args, PyObject* kwargs);

  // The argument object (borrowed), or null when it was not given.
  PyObject* raw(size_t i) const { return slots_.at(i); }
  // Given and not None.
  bool given(size_t i) const { return raw(i) != nullptr && raw(i) != Py_None; }

  // Extracts a required argument as T.
  template <class T>
  T get(size_t i) const {
    return extract<T>(i, raw(i));
  }
  // Extracts an optional argument; absent or None gives nothing.
  template <class T>
  std::optional<T> get_opt(size_t i) const {
    if (!given(i)) return std::nullopt;
    return extract<T>(i, raw(i));
  }
  // Extracts an optional argument; absent gives `fallback` (None does not).
  template <class T>
  T get_or(size_t i, T fallback) const {
    if (raw(i) == nullptr) return fallback;
    return extract<T>(i, raw(i));
  }
  // Runs a conversion of the argument's object as its extraction: its
  // errors carry the note naming the argument.
  template <class F>
  auto convert(size_t i, F&& f) const -> decltype(f(static_cast<PyObject*>(nullptr))) {
    try {
      return f(raw(i));
    } catch (const ErrorSet&) {
      note(i);
      throw;
    }
  }

  const Signature& signature() const { return sig_; }

 private:
  template <class T>
  T extract(size_t i, PyObject* o) const {
    try {
      return FromPy<T>::extract(o, Where{sig_.name, sig_.params[i].name, sig_.owner});
    } catch (const ErrorSet&) {
      note(i);
      throw;
    }
  }
  void note(size_t i) const;
  void bind_keyword(PyObject* key, PyObject* value);
  void bind_positional(PyObject* const* args, Py_ssize_t nargs);
  void finish();

  const Signature& sig_;
  std::array<PyObject*, kMaxParams> slots_{};
};

// The arguments of one call to a function declared by `Sig`, fetched by
// parameter name. Each accessor is its BoundArgs namesake at the parameter's
// position; a name Sig does not declare is a compile error.
template <const Signature& Sig>
class Args : public BoundArgs {
 public:
  Args() : BoundArgs(Sig) {}

  // The position of parameter `Name`.
  template <ParamName Name>
  static consteval size_t index() {
    constexpr size_t i = find_param<Sig, Name>();
    static_assert(i < Sig.params.size(), "the signature declares no parameter of this name");
    return i;
  }

  template <ParamName Name>
  PyObject* raw() const {
    return BoundArgs::raw(index<Name>());
  }
  template <ParamName Name>
  bool given() const {
    return BoundArgs::given(index<Name>());
  }
  template <ParamName Name, class T>
  T get() const {
    return BoundArgs::get<T>(index<Name>());
  }
  template <ParamName Name, class T>
  std::optional<T> get_opt() const {
    return BoundArgs::get_opt<T>(index<Name>());
  }
  template <ParamName Name, class T>
  T get_or(T fallback) const {
    return BoundArgs::get_or<T>(index<Name>(), std::move(fallback));
  }
  template <ParamName Name, class F>
  auto convert(F&& f) const -> decltype(f(static_cast<PyObject*>(nullptr))) {
    return BoundArgs::convert(index<Name>(), std::forward<F>(f));
  }
};

}  // namespace kestrava::py
