// The Store methods that build columnar readers from a filter and fill them
// at one instant.
#include "binding/class.h"
#include "convert_instants.h"
#include "convert_listing.h"
#include "enums.h"
#include "exceptions.h"
#include "reader_static.h"
#include "store_class.h"

namespace kestrava::pyext {

namespace {

// The order of this table is part of the code below, which reads the arguments by index:
// window_start is 1, owner_id is 4, features_exact is 14. An entry inserted in the middle shifts
// every later index, so static_reader_keywords and build_static_reader must be changed along with
// it.
constexpr py::Param kBuildStaticReaderParams[] = {
    py::opt("resolution", "None"),
    py::kwonly("window_start", "None"),
    py::kwonly("window_length", "None"),
    py::kwonly("time_series_type", "None"),
    py::kwonly("owner_id", "None"),
    py::kwonly("owner_category", "None"),
    py::kwonly("owner_type", "None"),
    py::kwonly("name", "None"),
    py::kwonly("name_glob", "None"),
    py::kwonly("component_field", "None"),
    py::kwonly("zoneless", "None"),
    py::kwonly("initial_timestamp", "None"),
    py::kwonly("length", "None"),
    py::kwonly("features", "None"),
    py::kwonly("features_exact", "False"),
};
constexpr py::Signature kBuildStaticReader{"build_static_reader", "Store", py::Receiver::Self,
                                           kBuildStaticReaderParams};

constexpr py::Param kStaticReadParams[] = {py::arg("reader"), py::arg("when")};
constexpr py::Signature kStaticRead{"static_read", "Store", py::Receiver::Self,
                                    kStaticReadParams};

// The listing keywords of build_static_reader, converted in signature order
// (resolution, time_series_type and features kept as the objects given).
ListKeywords static_reader_keywords(const py::BoundArgs& args) {
  // An argument that was not given becomes a null pointer, which is how the object-valued keywords
  // say "not set"; the converted ones use an empty optional for that.
  auto object = [&](size_t i) -> PyObject* { return args.given(i) ? args.raw(i) : nullptr; };
  ListKeywords k;
  // Indexes 1 and 2 are skipped because they describe the window, which build_static_reader reads
  // itself. The signature has no interval keyword either, so none is set here.
  k.resolution = object(0);
  k.time_series_type = object(3);
  k.owner_id = args.get_opt<int64_t>(4);
  k.owner_category = args.get_opt<OwnerCategory>(5);
  k.owner_type = args.get_opt<std::string>(6);
  k.name = args.get_opt<std::string>(7);
  k.name_glob = args.get_opt<std::string>(8);
  k.component_field = args.get_opt<std::string>(9);
  k.zoneless = args.get_opt<bool>(10);
  k.initial_timestamp = args.get_opt<PyInstant>(11);
  k.length = args.get_opt<uint64_t>(12);
  k.features = object(13);
  k.features_exact = args.get_opt<bool>(14).value_or(false);
  return k;
}

py::Ref build_static_reader(const PyStore& self, py::BoundArgs& args) {
  // `length` here is window_length, the number of steps to read. The keyword named length is index
  // 12 and goes into the filter, where it helps to choose which series match.
  const auto start = args.get_opt<PyInstant>(1);
  const auto length = args.get_opt<uint64_t>(2);
  const ListKeywords keywords = static_reader_keywords(args);
  ListFilter filter = build_list_filter(keywords);
  Store& store = self.engine();
  ReadWindow window;
  // The zoneless flag is taken from the start's own spelling, so it is set only together with a
  // start. Without one both fields keep their defaults, while a window_length given alone is still
  // passed on.
  if (start) {
    window.start = start->instant;
    window.zoneless = start->time_reference.is_zoneless();
  }
  window.len = length;
  // The filter is moved into the engine call and must not be used after this line.
  return wrap_static_reader(unwrap(store.build_static_reader_over(std::move(filter), window)));
}

// The reader is borrowed exclusively for the whole call; the instant's
// spelling is checked against its timeline before the store is looked at.
py::Ref static_read(const PyStore& self, py::BoundArgs& args) {
  // The type is checked before the borrow, so a wrong object is reported as a bad `reader`
  // argument. The same object is returned unchanged, and with_access then borrows it.
  PyObject* reader = args.convert(0, [](PyObject* o) {
    if (py::cast<PyStaticReader>(o) == nullptr)
      py::wrong_kind({"static_read", "reader", "Store"}, "StaticReader", o);
    return o;
  });
  return py::with_access<PyStaticReader, py::Access::Exclusive>(
      reader, [&](PyStaticReader& r) -> py::Ref {
        const PyInstant when = args.get<PyInstant>(1);
        // A single instant is put as a range that starts and ends at `when`, which lets the range
        // check compare its spelling with the reader's.
        const TimeRange at{when.instant, when.instant, when.time_reference.is_zoneless()};
        unwrap(at.check_against(r.reader.time_reference, "this reader's timeline"));
        Store& store = self.engine();
        // The values are written into the reader itself, which is why the method returns None. It
        // is also why the reader is held exclusively although the store is only shared.
        unwrap(store.static_read(r.reader, when.instant));
        return py::none();
      });
}

}  // namespace

void add_reader_methods(StoreClass& cls) {
  using py::Access;
  cls.method<kBuildStaticReader, Access::Shared, &build_static_reader>(
         "A StaticReader over every static series the filter matches: SingleTimeSeries of\n"
         "one resolution on one shared grid (or over the window from window_start, for\n"
         "window_length steps or as far as every series reaches), NonSequentialTimeSeries\n"
         "on one timestamp vector, or PersistentTimeSeries over the union of their\n"
         "breakpoints.")
      .method<kStaticRead, Access::Shared, &static_read>(
          "Fills every column of `reader` with its value at `when`, which must lie on the\n"
          "reader's timeline and be spelled as it is (naive for zoneless series).");
}

}  // namespace kestrava::pyext
