// Final Python classes around C++ values. A class T declares
//   static constexpr std::string_view kPythonName;   // "OwnerCategory"
//   static constexpr std::string_view kBindingName;  // "kestrava_py::PyOwnerCategory"
//   static constexpr bool kThreadBound;              // objects usable on one thread only
// and is registered once per process with ClassBuilder<T>: its methods come
// from tables of signatures (each with its docstring) and plain C++
// functions, and every entry point binds arguments, checks the thread,
// borrows the object and turns C++ exceptions into Python ones in the same
// order. A method is two lines:
//
//   constexpr py::Param kCloseParams[] = {py::kwonly("force", "False")};
//   constexpr py::Signature kClose{"close", "Store", py::Receiver::Self, kCloseParams,
//                                  "Closes the store. ..."};
//   py::Ref close(PyStore& self, py::Args<kClose>& args) {
//     const bool force = args.get_or<"force", bool>(false);  // notes "while processing 'force'"
//     ...
//   }
//   py::ClassBuilder<PyStore>().method<kClose, py::Access::Exclusive, &close>();
//
// Every callable and property carries a docstring: a method or function
// signature without one does not compile, a property without one is refused
// when the class is built. A class docstring is optional, since some classes
// are given none.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/cell.h"
#include "binding/errors.h"
#include "binding/ref.h"
#include "binding/shared.h"

namespace kestrava::py {

template <class T>
concept BoundClass = requires {
  { T::kPythonName } -> std::convertible_to<std::string_view>;
  { T::kBindingName } -> std::convertible_to<std::string_view>;
  { T::kThreadBound } -> std::convertible_to<bool>;
};

// Keeps a text alive for the rest of the process and returns its C string:
// type names, docstrings and method tables must outlive their classes,
// which live until the process ends.
const char* persist(std::string text);

// Raises SystemError: the property `name` was registered without a
// docstring.
[[noreturn]] void undocumented_property(std::string_view name);

// Casts a C function of any entry-point shape to the slot type Python wants.
template <class To, class From>
To slot_cast(From f) {
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

template <class T>
struct Instance {
  PyObject ob_base;
  BindingCell cell;
  bool alive;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
  static Instance* of(PyObject* o) { return reinterpret_cast<Instance*>(o); }
};

// The class object of T, null before ClassBuilder<T>::build.
template <class T>
inline PyTypeObject* g_type = nullptr;

template <BoundClass T>
PyTypeObject* type_object() {
  return g_type<T>;
}

// The value inside `o` when `o` is an instance of T's class (classes are
// final, so the type is compared exactly); null otherwise.
template <BoundClass T>
T* cast(PyObject* o) {
  if (g_type<T> == nullptr || Py_TYPE(o) != g_type<T>) return nullptr;
  auto* inst = Instance<T>::of(o);
  return inst->alive ? &inst->value() : nullptr;
}

// The Python object that holds `v` (a value living inside an instance).
template <BoundClass T>
PyObject* object_of(T& v) {
  auto* storage = reinterpret_cast<unsigned char*>(&v);
  return reinterpret_cast<PyObject*>(storage - offsetof(Instance<T>, storage));
}

// A new instance of T's class holding T(args...), bound to this thread.
template <BoundClass T, class... A>
Ref make(A&&... args) {
  PyTypeObject* type = g_type<T>;
  if (type == nullptr) raise(PyExc_SystemError, "class used before it was registered");
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref obj = check(alloc(type, 0));
  auto* inst = Instance<T>::of(obj.get());
  new (&inst->cell) BindingCell();
  inst->alive = false;
  new (inst->storage) T(std::forward<A>(args)...);
  inst->alive = true;
  return obj;
}

// Runs `f` on the object's value with the thread check and borrow `A`.
template <BoundClass T, Access A, class F>
decltype(auto) with_access(PyObject* self, F&& f) {
  auto* inst = Instance<T>::of(self);
  if constexpr (T::kThreadBound && A != Access::Free) check_thread(inst->cell, T::kBindingName);
  if (!inst->alive) raise(PyExc_SystemError, "object was never initialised");
  BorrowGuard borrow(inst->cell, A);
  if constexpr (A == Access::Shared) {
    return f(static_cast<const T&>(inst->value()));
  } else {
    return f(inst->value());
  }
}

namespace detail {

template <BoundClass T>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* inst = Instance<T>::of(self);
  if (inst->alive) {
    if (T::kThreadBound && inst->cell.thread != std::this_thread::get_id()) {
      // Dropping engine state on a foreign thread is refused: the value is
      // leaked (its store stays registered as open) and the fault reported.
      PyObject *type_e = nullptr, *value_e = nullptr, *tb_e = nullptr;
      PyErr_Fetch(&type_e, &value_e, &tb_e);
      const std::string message = std::string(T::kBindingName) +
                                  " is unsendable, but is being dropped on another thread";
      PyErr_SetString(PyExc_RuntimeError, message.c_str());
      // Named by its class: the object itself is being freed and must not
      // be handed to a hook that could keep it.
      PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
      PyErr_Restore(type_e, value_e, tb_e);
    } else {
      inst->value().~T();
    }
    inst->alive = false;
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

template <BoundClass T, const Signature& Sig, auto Impl>
PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    Args<Sig> bound;
    bound.bind(args, kwargs);
    return make<T>(Impl(bound));
  });
}

template <BoundClass T, const Signature& Sig, Access A, auto Impl>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    Args<Sig> bound;
    bound.bind(args, nargs, kwnames);
    return with_access<T, A>(self, [&](auto& value) -> Ref { return Impl(value, bound); });
  });
}

template <const Signature& Sig, auto Impl>
PyObject* class_method(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    Args<Sig> bound;
    bound.bind(args, nargs, kwnames);
    return Impl(reinterpret_cast<PyTypeObject*>(cls), bound);
  });
}

template <const Signature& Sig, auto Impl>
PyObject* function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    Args<Sig> bound;
    bound.bind(args, nargs, kwnames);
    return Impl(bound);
  });
}

template <BoundClass T, Access A, auto Impl>
PyObject* getter(PyObject* self, void*) {
  return guard([&] { return with_access<T, A>(self, [&](auto& value) -> Ref { return Impl(value); }); });
}

// Impl is void(PyObject* self, PyObject* value) and runs its own conversion,
// thread check and borrow, so that a bad value is refused before them.
template <auto Impl>
int setter(PyObject* self, PyObject* value, void*) {
  return guarded<int>(-1, [&] {
    if (value == nullptr) raise(PyExc_AttributeError, "cannot delete attribute");
    Impl(self, value);
    return 0;
  });
}

template <BoundClass T, Access A, auto Impl>
PyObject* unary(PyObject* self) {
  return guard([&] { return with_access<T, A>(self, [&](auto& value) -> Ref { return Impl(value); }); });
}

template <BoundClass T, Access A, auto Impl>
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  return guard([&] {
    return with_access<T, A>(self, [&](auto& value) -> Ref { return Impl(value, other, op); });
  });
}

template <BoundClass T, Access A, auto Impl>
Py_ssize_t length(PyObject* self) {
  return guarded<Py_ssize_t>(-1, [&] {
    return with_access<T, A>(self, [&](auto& value) -> Py_ssize_t { return Impl(value); });
  });
}

template <BoundClass T, Access A, auto Impl>
Py_hash_t hash(PyObject* self) {
  return guarded<Py_hash_t>(-1, [&] {
    return with_access<T, A>(self, [&](auto& value) -> Py_hash_t { return Impl(value); });
  });
}

}  // namespace detail

// A module function: Impl is Ref(Args<Sig>&); its docstring is Sig's.
template <const Signature& Sig, auto Impl>
PyMethodDef function_def() {
  static_assert(kDocumented<Sig>, "a module function's signature carries its docstring");
  return {persist(std::string(Sig.name)),
          slot_cast<PyCFunction>(&detail::function<Sig, Impl>), METH_FASTCALL | METH_KEYWORDS,
          persist(Sig.docstring())};
}

template <BoundClass T>
class ClassBuilder {
 public:
  // `doc` is the class docstring; a class without one passes nothing.
  explicit ClassBuilder(std::string_view doc = {}) : doc_(doc) {}

  // Makes the class callable: Impl is T(Args<Sig>&); the text signature
  // (named after the class) opens the class docstring, and the class's own
  // text, if any, follows it. The class docstring is the constructor's only
  // text, so its signature carries none, lest a text be dropped unseen.
  template <const Signature& Sig, auto Impl>
  ClassBuilder& constructor() {
    static_assert(!kDocumented<Sig>, "a constructor's text is its class's docstring");
    doc_ = Sig.docstring(doc_);
    has_constructor_ = true;
    slots_.push_back({Py_tp_new, slot_cast<void*>(&detail::construct<T, Sig, Impl>)});
    return *this;
  }

  // An instance method: Impl is Ref(T&, Args<Sig>&) (const T& when shared).
  template <const Signature& Sig, Access A, auto Impl>
  ClassBuilder& method() {
    static_assert(kDocumented<Sig>, "a method's signature carries its docstring");
    methods_.push_back({persist(std::string(Sig.name)),
                        slot_cast<PyCFunction>(&detail::method<T, Sig, A, Impl>),
                        METH_FASTCALL | METH_KEYWORDS, persist(Sig.docstring())});
    return *this;
  }

  // A class method: Impl is Ref(PyTypeObject*, Args<Sig>&).
  template <const Signature& Sig, auto Impl>
  ClassBuilder& class_method() {
    static_assert(kDocumented<Sig>, "a class method's signature carries its docstring");
    methods_.push_back({persist(std::string(Sig.name)),
                        slot_cast<PyCFunction>(&detail::class_method<Sig, Impl>),
                        METH_FASTCALL | METH_KEYWORDS | METH_CLASS, persist(Sig.docstring())});
    return *this;
  }

  // A read-only property: Impl is Ref(const T&); `doc` says what it holds.
  template <Access A, auto Impl>
  ClassBuilder& property(std::string_view name, std::string_view doc) {
    getset_.push_back({persist(std::string(name)), &detail::getter<T, A, Impl>, nullptr,
                       persist_doc(name, doc), nullptr});
    return *this;
  }

  // A read-write property: Get is Ref(const T&) under A; Set is
  // void(PyObject* self, PyObject* value), which converts the value first
  // and then takes its own hold through with_access.
  template <Access A, auto Get, auto Set>
  ClassBuilder& property(std::string_view name, std::string_view doc) {
    getset_.push_back({persist(std::string(name)), &detail::getter<T, A, Get>,
                       &detail::setter<Set>, persist_doc(name, doc), nullptr});
    return *this;
  }

  // __repr__ (and so str()): Impl is Ref(const T&).
  template <Access A, auto Impl>
  ClassBuilder& repr() {
    slots_.push_back({Py_tp_repr, slot_cast<void*>(&detail::unary<T, A, Impl>)});
    return *this;
  }

  // __int__: Impl is Ref(const T&).
  template <Access A, auto Impl>
  ClassBuilder& to_int() {
    slots_.push_back({Py_nb_int, slot_cast<void*>(&detail::unary<T, A, Impl>)});
    return *this;
  }

  // Comparisons: Impl is Ref(const T&, PyObject* other, int op). A class
  // with comparisons and no hash() is unhashable.
  template <Access A, auto Impl>
  ClassBuilder& richcompare() {
    slots_.push_back({Py_tp_richcompare, slot_cast<void*>(&detail::richcompare<T, A, Impl>)});
    return *this;
  }

  // __len__: Impl is Py_ssize_t(const T&), never negative.
  template <Access A, auto Impl>
  ClassBuilder& length() {
    slots_.push_back({Py_sq_length, slot_cast<void*>(&detail::length<T, A, Impl>)});
    return *this;
  }

  // __hash__: Impl is Py_hash_t(const T&), never -1.
  template <Access A, auto Impl>
  ClassBuilder& hash() {
    slots_.push_back({Py_tp_hash, slot_cast<void*>(&detail::hash<T, A, Impl>)});
    return *this;
  }

  // Runs `add` on this builder, for entries kept in a file of their own.
  template <class F>
  ClassBuilder& with(F&& add) {
    add(*this);
    return *this;
  }

  // Creates the class the first time and returns it; later calls (a second
  // import) return the same class. Where classes are shared (binding/shared.h)
  // it takes the shared class instead of creating one.
  PyTypeObject* build() {
    if (g_type<T> != nullptr) return g_type<T>;
    if (PyTypeObject* shared = shared_class(T::kPythonName, sizeof(Instance<T>))) {
      g_type<T> = shared;
      return g_type<T>;
    }
    auto* methods = new std::vector<PyMethodDef>(methods_);
    methods->push_back({nullptr, nullptr, 0, nullptr});
    auto* getset = new std::vector<PyGetSetDef>(getset_);
    getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    auto* slots = new std::vector<PyType_Slot>(slots_);
    slots->push_back({Py_tp_dealloc, slot_cast<void*>(&detail::dealloc<T>)});
    slots->push_back({Py_tp_methods, methods->data()});
    slots->push_back({Py_tp_getset, getset->data()});
    if (!doc_.empty()) slots->push_back({Py_tp_doc, const_cast<char*>(persist(doc_))});
    slots->push_back({0, nullptr});
    // No Py_TPFLAGS_BASETYPE: every class is final.
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (!has_constructor_) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    auto* spec = new PyType_Spec{persist("kestrava." + std::string(T::kPythonName)),
                                 static_cast<int>(sizeof(Instance<T>)), 0, flags, slots->data()};
    PyObject* type = PyType_FromSpec(spec);
    if (type == nullptr) throw ErrorSet{};
    g_type<T> = reinterpret_cast<PyTypeObject*>(type);
    return g_type<T>;
  }

 private:
  static const char* persist_doc(std::string_view name, std::string_view doc) {
    if (doc.empty()) undocumented_property(name);
    return persist(std::string(doc));
  }

  std::string doc_;
  bool has_constructor_ = false;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getset_;
  std::vector<PyType_Slot> slots_;
};

}  // namespace kestrava::py
