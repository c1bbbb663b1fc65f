/*
 * Turns a Signature into the texts Python shows and fills a BoundArgs from either calling
 * convention. Both bind overloads take the same path: bind_positional fills the leading slots,
 * bind_keyword fills slots by name, and finish reports required parameters still empty. That order
 * matters, because a null slot is the sole sign that a parameter has not been given. Slots hold
 * borrowed pointers, so the caller's arguments must outlive the BoundArgs.
 */
#include "binding/args.h"

#include <vector>

#include <fmt/format.h>

namespace kestrava::py {

std::string Signature::display() const {
  return owner.empty() ? std::string(name) : fmt::format("{}.{}", owner, name);
}

std::string Signature::text_signature() const {
  std::string out(name);
  out += '(';
  bool first = true;
  auto sep = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (receiver == Receiver::Self) {
    sep();
    out += "$self";
  } else if (receiver == Receiver::Cls) {
    sep();
    out += "$cls";
  }
  // The bare star goes in once, before the first keyword-only parameter; repeating it would make
  // the signature invalid Python.
  bool star = false;
  for (const auto& p : params) {
    if (p.kind == ParamKind::KeywordOnly && !star) {
      sep();
      out += '*';
      star = true;
    }
    sep();
    out += p.name;
    if (!p.required()) {
      out += '=';
      out += p.default_text;
    }
  }
  out += ')';
  return out;
}

// CPython splits the text at the "--" line followed by a blank one, serving the first part as
// __text_signature__ and the rest as __doc__. It looks for the bare name before the parenthesis,
// so the owner is left out.
std::string Signature::docstring(std::string_view body) const {
  return fmt::format("{}\n--\n\n{}", text_signature(), body);
}

namespace {

std::string quoted_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Two names read "'a' and 'b'"; three read "'a', 'b', and 'c'".
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

void BoundArgs::note(size_t i) const {
  add_note(fmt::format("while processing '{}'", sig_.params[i].name));
}

void BoundArgs::bind_keyword(PyObject* key, PyObject* value) {
  if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
  for (size_t i = 0; i < sig_.params.size(); ++i) {
    const auto name = sig_.params[i].name;
    // The C comparison needs a terminating NUL, which a string_view does not promise.
    const std::string zname(name);
    if (PyUnicode_CompareWithASCIIString(key, zname.c_str()) != 0) continue;
    // A filled slot means the parameter came by position or through an earlier keyword. An
    // explicit None fills it too, being a non-null object.
    if (slots_[i] != nullptr) {
      raise(PyExc_TypeError,
            fmt::format("{}() got multiple values for argument '{}'", sig_.display(), name));
    }
    slots_[i] = value;
    return;
  }
  raise(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument '{}'",
                                     sig_.display(), utf8(key)));
}

void BoundArgs::finish() {
  std::vector<std::string_view> positional;
  std::vector<std::string_view> keyword;
  for (size_t i = 0; i < sig_.params.size(); ++i) {
    const auto& p = sig_.params[i];
    if (slots_[i] != nullptr || !p.required()) continue;
    (p.kind == ParamKind::KeywordOnly ? keyword : positional).push_back(p.name);
  }
  auto report = [&](const std::vector<std::string_view>& names, std::string_view kind) {
    raise(PyExc_TypeError,
          fmt::format("{}() missing {} required {} argument{}: {}", sig_.display(), names.size(),
                      kind, names.size() == 1 ? "" : "s", quoted_names(names)));
  };
  // raise leaves the function, so missing keyword-only arguments are reported only once no
  // positional one is missing.
  if (!positional.empty()) report(positional, "positional");
  if (!keyword.empty()) report(keyword, "keyword-only");
}

void BoundArgs::bind_positional(PyObject* const* args, Py_ssize_t nargs) {
  // slots_ has a fixed kMaxParams entries and is indexed by parameter position, so this check must
  // come before any slot is written.
  if (sig_.params.size() > kMaxParams) {
    raise(PyExc_SystemError, "too many declared parameters");
  }
  size_t max_positional = 0;
  size_t min_positional = 0;
  for (const auto& p : sig_.params) {
    // Stops at the first keyword-only parameter, so positional ones must be declared ahead of them
    // for slot i to match args[i].
    if (p.kind != ParamKind::PositionalOrKeyword) break;
    ++max_positional;
    // Ends as the position of the last required parameter. For (a, b=1) the limits are 1 and 2,
    // and three arguments give "takes from 1 to 2 positional arguments but 3 were given".
    if (p.required()) min_positional = max_positional;
  }
  const size_t given = static_cast<size_t>(nargs);
  if (given > max_positional) {
    std::string takes = min_positional == max_positional
                            ? fmt::format("{}", max_positional)
                            : fmt::format("from {} to {}", min_positional, max_positional);
    raise(PyExc_TypeError, fmt::format("{}() takes {} positional argument{} but {} {} given",
                                       sig_.display(), takes, max_positional == 1 ? "" : "s",
                                       given, given == 1 ? "was" : "were"));
  }
  for (size_t i = 0; i < given; ++i) slots_[i] = args[i];
}

void BoundArgs::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind_positional(args, nargs);
  const size_t given = static_cast<size_t>(nargs);
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    if (nkw < 0) throw ErrorSet{};
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);
      if (key == nullptr) throw ErrorSet{};
      // Keyword values follow the positional ones in the same array: with two positional
      // arguments, the first keyword's value is args[2].
      bind_keyword(key, args[given + static_cast<size_t>(k)]);
    }
  }
  finish();
}

void BoundArgs::bind(PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  if (nargs < 0) throw ErrorSet{};
  // A temporary array in the shape bind_positional expects. The slots copy its object pointers, so
  // it may go at return while the tuple keeps the references.
  std::vector<PyObject*> items;
  items.reserve(static_cast<size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    PyObject* item = PyTuple_GetItem(args, i);
    if (item == nullptr) throw ErrorSet{};
    items.push_back(item);
  }
  bind_positional(items.data(), nargs);
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(key, value);
  }
  finish();
}

}  // namespace kestrava::py
