// The Store methods that make, close and describe a store object.
#include <fmt/format.h>

#include "binding/errors.h"
#include "conversions/exceptions.h"
#include "conversions/paths.h"
#include "store/class.h"
#include "store/files.h"

namespace kestrava::pyext {

namespace {

// Stands where a path would in the object's label, so repr shows Store(in-memory,
// read_only=False).
constexpr std::string_view kInMemoryLabel = "in-memory";

py::Ref made(std::string label, Result<Store> opened, bool read_only) {
  // Unwrapped before the Python object is made, so a failed open throws here and no Store object
  // exists for it.
  Store engine = unwrap(std::move(opened));
  return py::make<PyStore>(std::move(label), std::move(engine), read_only);
}

// An open of the store whose array file is `array_file`. When it fails
// because the catalog file beside that file is missing (a pair without its
// catalog half, or a catalog that cannot be read because it is not there),
// the error keeps its class and text and gains a note that says so and
// names the way to rebuild the store from its array file.
py::Ref opened(std::string label, Result<Store> result, bool read_only,
               const StorePath& array_file) {
  using K = TimeSeriesError::Kind;
  // Worked out before made() moves the result away, since its error cannot be read afterwards. The
  // test of !result comes first because a successful result has no error to look at. The array
  // file must exist too: a mistyped path, where neither file is there, gets no hint about
  // rebuilding.
  const bool catalog_missing =
      !result && (result.error().is(K::MismatchedArtifact) || result.error().is(K::Sqlite)) &&
      !store::file_exists(store::catalog_file(array_file.path)) &&
      store::file_exists(array_file.path);
  // The failure reaches this function as a value in result and becomes an exception only inside
  // made(), which is why the try encloses that call alone.
  try {
    return made(std::move(label), std::move(result), read_only);
  } catch (const py::ErrorSet&) {
    // The Python error is already set at this point, so the note is added to it, and the bare
    // throw then passes on the same exception with its class and text unchanged.
    if (catalog_missing)
      py::add_note(fmt::format(
          "the catalog file {}.sqlite is missing; Store.open_without_catalog() rebuilds a store "
          "from the array file alone (every array, an empty catalog)",
          array_file.display));
    throw;
  }
}

// The compression text of create: deflate (its level checked later, where
// the engine would check it) or none.
enum class Compression { Deflate, None };
// The match is exact: "Deflate" or an empty text is refused like any unknown word. None of the
// level or shuffle settings is looked at here.
Compression parse_compression(const std::string& text) {
  if (text == "deflate") return Compression::Deflate;
  if (text == "none") return Compression::None;
  InvalidParameterError::new_err(
      fmt::format("unknown compression '{}', expected 'deflate' or 'none'", text))
      .raise();
}

// The defaults are written here as text and again as C++ values in create's get_or calls, for
// example "3" and 3. A change to one has to be made to the other.
constexpr py::Param kCreateParams[] = {
    py::opt("path", "None"),
    py::kwonly("in_memory", "False"),
    py::kwonly("compression", "\"deflate\""),
    py::kwonly("compression_level", "3"),
    py::kwonly("shuffle", "True"),
    py::kwonly("catalog", "None"),
    py::kwonly("overwrite", "False"),
};
constexpr py::Signature kCreate{"create", "Store", py::Receiver::Cls, kCreateParams,
    "Creates a store and returns it, open for reading and writing: an HDF5\n"
    "array file with a SQLite catalog beside it, or a store wholly in memory.\n"
    "Identical arrays are stored once. Close it with close() or a with block:\n"
    "\n"
    "    with Store.create(\"system.h5\") as store:\n"
    "        id = store.add_time_series(1, \"ThermalGenerator\",\n"
    "                                   OwnerCategory.Component, series)\n"
    "        series = store.read_by_id(id)\n"
    "\n"
    "A store may only be used on the thread that made it. Besides their own\n"
    "errors, its methods raise TimeSeriesError \"store is closed\" once it is\n"
    "closed (after the arguments are checked), ReadOnlyStoreError for a write\n"
    "to a store opened read-only, StorageError for a failure of the catalog\n"
    "database, IntegrityError for a file that contradicts itself, and\n"
    "TypeError (with a note naming the argument) for an argument of the wrong\n"
    "kind.\n"
    "\n"
    "Arguments:\n"
    "  path: the array file to create (str or os.PathLike); the catalog goes\n"
    "    beside it as path + \".sqlite\". Not used with in_memory=True.\n"
    "  in_memory: keep the whole store in memory; nothing is written to disk.\n"
    "  compression: how the array file stores arrays: \"deflate\" or \"none\".\n"
    "  compression_level: the deflate level, 0 (fastest) to 9 (smallest).\n"
    "  shuffle: byte-shuffle the arrays before deflate (often smaller).\n"
    "  catalog: \"attached\" (the catalog file, written at every commit) or\n"
    "    \"memory\" (held in memory until persist_to or persist_catalog); by\n"
    "    default \"memory\" for a store in memory, else \"attached\".\n"
    "  overwrite: replace the store already at path (both of its files).\n"
    "Returns: the new Store.\n"
    "Raises:\n"
    "  StoreExistsError: a store or a catalog file is already at path, another\n"
    "    process holds the path (a store open there, or being made, copied or\n"
    "    saved there), a log of a store lies there without its file (its\n"
    "    files moved away), or a file without a catalog beside it (the\n"
    "    message says what it is: a store's array file, another program's\n"
    "    HDF5 file, a file of another kind, and whether overwrite replaces\n"
    "    it). What a create killed before its catalog was written leaves there\n"
    "    (an empty array file, or one without arrays beside no catalog or an\n"
    "    empty one without a stamp), or a copy stopped between placing its two\n"
    "    files, holds no store: it is deleted and replaced.\n"
    "  IoError: the directory for path is missing, not a directory or not\n"
    "    writable, a file of the store is a symbolic link to nothing, or a\n"
    "    file without a catalog is at path that this user may not read (the\n"
    "    message names it and the cause); with overwrite, a file of the store\n"
    "    this user may not write (a store protected from writing is never\n"
    "    replaced), or another process holds the store or has its files open\n"
    "    (\"in use\"), before anything is deleted; the folder's lock file\n"
    "    cannot be opened or locked (it names it). A create that fails deletes\n"
    "    the files it made.\n"
    "  TimeSeriesError: the store at path is already open in this process, by\n"
    "    this path or another that leads to its files (a hard link).\n"
    "  InvalidParameterError: an unknown compression or catalog text, a level\n"
    "    above 9, no path for a store on disk, overwrite with in_memory, a path\n"
    "    that leads to a folder's lock file (\".kestrava.lock\")."};

// The class it is called on is left unnamed and unused, as in the other class methods: made()
// builds a PyStore whatever the receiver.
py::Ref create(PyTypeObject*, py::Args<kCreate>& args) {
  // Optional because a store in memory needs no path. A path that is required but absent is dealt
  // with further down, once in_memory is known.
  const auto path = args.get_opt<"path", StorePath>();
  const bool in_memory = args.get_or<"in_memory", bool>(false);
  const auto compression_text = args.get_or<"compression", std::string>("deflate");
  // The type alone does not enforce the range of levels: 10 fits a uint8_t and is refused later by
  // checked_deflate. With compression="none" it is not looked at again.
  const auto level = args.get_or<"compression_level", uint8_t>(3);
  const bool shuffle = args.get_or<"shuffle", bool>(true);
  const auto catalog_text = args.get_opt<"catalog", std::string>();
  const bool overwrite = args.get_or<"overwrite", bool>(false);

  // The texts are parsed before anything touches the disk, compression ahead of catalog, so a call
  // with both wrong reports the compression.
  const Compression compression = parse_compression(compression_text);
  // Needs in_memory because the default depends on it: with no catalog text a store in memory gets
  // "memory" and one on disk "attached".
  const CatalogMode mode = parse_catalog(catalog_text, in_memory);
  if (overwrite && in_memory)
    InvalidParameterError::new_err(
        "overwrite=True is meaningless for an in-memory store: there is no artifact to replace")
        .raise();
  // Without this check the call would fall into the branch below for a missing path, where
  // overwrite is not passed on.
  if (overwrite && !path) InvalidParameterError::new_err("path is required when in_memory=False").raise();
  // The level's range is the engine's first check, made for an in-memory
  // store too, and only when the level is used.
  const CompressionPolicy policy = compression == Compression::None
                                       ? CompressionPolicy::none()
                                       : unwrap(CompressionPolicy::checked_deflate(level, shuffle));
  // Covers two cases: a store in memory, and a missing path without in_memory=True, which is
  // handed to the engine to answer. Because of the second, path is known to be set after this
  // block and can be dereferenced.
  if (in_memory || !path) {
    std::optional<std::filesystem::path> engine_path;
    // A path given together with in_memory=True is not dropped but passed to the engine along with
    // the flag.
    if (path) engine_path = path->path;
    return made(std::string(kInMemoryLabel),
                Store::create_with_catalog(engine_path, in_memory, policy, mode), false);
  }
  // Replacing is a separate engine call, chosen solely by overwrite; the plain one is given no
  // permission to replace a store. Either way the object is marked writable.
  return made(path->display,
              overwrite ? Store::create_replacing(path->path, policy, mode)
                        : Store::create_with_catalog(path->path, false, policy, mode),
              false);
}

// Here the default catalog text can be fixed as "attached", unlike in create, because an opened
// store comes from disk.
constexpr py::Param kOpenParams[] = {py::arg("path"), py::kwonly("read_only", "False"),
                                     py::kwonly("catalog", "\"attached\"")};
constexpr py::Signature kOpen{"open", "Store", py::Receiver::Cls, kOpenParams,
    "Opens the store whose array file is at `path` and returns it. Its methods\n"
    "raise, besides their own errors, those Store.create lists.\n"
    "\n"
    "Arguments:\n"
    "  path: the array file (str or os.PathLike); its catalog is path + \".sqlite\".\n"
    "  read_only: refuse every write (ReadOnlyStoreError); the files are only read.\n"
    "  catalog: \"attached\" uses the catalog file in place; \"memory\" reads it into\n"
    "    memory and never writes it (persist_to or persist_catalog save it).\n"
    "Returns: the opened Store.\n"
    "Raises:\n"
    "  IoError: the array file cannot be read (missing, no permission), another\n"
    "    process holds the store (\"in use\": open for writing, or, to write,\n"
    "    open at all, or being created, copied, saved or rebuilt), or this\n"
    "    process was forked from one that has it open and still holds the\n"
    "    store it inherited.\n"
    "  InvalidParameterError: the file is not a kestrava store, or an unknown\n"
    "    catalog text.\n"
    "  MismatchedArtifactError: the two files are halves of different saves, or\n"
    "    the catalog file is missing (a note then names open_without_catalog).\n"
    "  IncompatibleFormatError, CatalogMigrationRequiredError,\n"
    "  CatalogTooNewError: a file of another version of kestrava.\n"
    "  TimeSeriesError: the store is already open in this process, by this path\n"
    "    or another that leads to its files (a hard link)."};

py::Ref open(PyTypeObject*, py::Args<kOpen>& args) {
  const auto path = args.get<"path", StorePath>();
  const bool read_only = args.get_or<"read_only", bool>(false);
  const auto catalog_text = args.get_or<"catalog", std::string>("attached");
  // Parsed before the open, so an unknown catalog text is reported without a file being touched.
  // The false says that this is not a store in memory.
  const CatalogMode mode = parse_catalog(catalog_text, false);
  // The engine call is evaluated as an argument and reports failure in its Result, which lets
  // opened() inspect the error before it is raised. read_only goes to the engine and to the
  // object, and both must get the same value, as the property answers from the object's flag.
  return opened(path.display, Store::open_with_catalog(path.path, read_only, mode), read_only,
                path);
}

constexpr py::Param kOpenCopyParams[] = {py::arg("src"), py::arg("dest"),
                                         py::kwonly("catalog", "\"attached\"")};
constexpr py::Signature kOpenCopy{"open_copy", "Store", py::Receiver::Cls, kOpenCopyParams,
    "Copies the store at `src` (both files) to `dest` and opens the copy\n"
    "read-write; `src` is only read. No user may do more with the copy's\n"
    "files than with the source's.\n"
    "\n"
    "Arguments:\n"
    "  src: the array file of the store to copy (str or os.PathLike).\n"
    "  dest: where the copy's array file goes; its catalog goes beside it.\n"
    "  catalog: \"attached\" or \"memory\", as for Store.open.\n"
    "Returns: the Store of the copy.\n"
    "Raises:\n"
    "  StoreExistsError: a store or a catalog file is already at dest, another\n"
    "    process holds dest, a log lies there without its file, or a file\n"
    "    without a catalog beside it (the message says what it is). What a\n"
    "    copy or create cut short left there holds no store and is replaced.\n"
    "  IoError: src cannot be read, another process writes it (\"in use\"),\n"
    "    dest cannot be written, or a file this user may not read is there.\n"
    "  MismatchedArtifactError: the halves at src do not belong together."};

py::Ref open_copy(PyTypeObject*, py::Args<kOpenCopy>& args) {
  const auto src = args.get<"src", StorePath>();
  const auto dest = args.get<"dest", StorePath>();
  const auto catalog_text = args.get_or<"catalog", std::string>("attached");
  const CatalogMode mode = parse_catalog(catalog_text, false);
  // The label is the copy's path, but the check for a missing catalog is given src, since the
  // source is the pair that may lack its catalog half. The copy is open for writing, hence false.
  return opened(dest.display, Store::open_copy(src.path, dest.path, mode), false, src);
}

constexpr py::Param kOpenWithoutCatalogParams[] = {py::arg("path"),
                                                   py::kwonly("catalog", "\"attached\"")};
constexpr py::Signature kOpenWithoutCatalog{"open_without_catalog", "Store", py::Receiver::Cls,
                                            kOpenWithoutCatalogParams,
    "Opens an array file whose catalog is lost, with a new, empty catalog: every\n"
    "array and time axis is there, no association is. Rows exported earlier\n"
    "(export_time_series_associations_openapi) can then be imported again.\n"
    "\n"
    "Arguments:\n"
    "  path: the array file (str or os.PathLike).\n"
    "  catalog: \"attached\" (a new catalog file at path + \".sqlite\") or \"memory\".\n"
    "Returns: the Store, open for reading and writing.\n"
    "Raises:\n"
    "  StoreExistsError: a catalog file is already at path + \".sqlite\"; its rows\n"
    "    would be lost (use Store.open). One that holds nothing, left by an\n"
    "    earlier call cut short, is replaced. A log of a catalog, or of the\n"
    "    array file, that lies there without its file is refused too.\n"
    "  IoError, InvalidParameterError: as for Store.open."};

py::Ref open_without_catalog(PyTypeObject*, py::Args<kOpenWithoutCatalog>& args) {
  const auto path = args.get<"path", StorePath>();
  const auto catalog_text = args.get_or<"catalog", std::string>("attached");
  const CatalogMode mode = parse_catalog(catalog_text, false);
  // Goes through made() and not opened(): a missing catalog is the expected state here, and a note
  // that points to this same method would be of no use.
  return made(path.display, Store::open_without_catalog(path.path, mode), false);
}

constexpr py::Signature kClose{"close", "Store", py::Receiver::Self, {},
    "Closes the store: its files are closed and an open transaction is rolled\n"
    "back. Every later call that needs the store raises TimeSeriesError\n"
    "\"store is closed\"; closing a closed store does nothing. Returns None;\n"
    "raises IoError when the array file could not be closed cleanly, after a\n"
    "failing disk (a full disk, say) met this close or an earlier call, which\n"
    "it names: the store is closed all the same, and its next open rolls the\n"
    "array file back to the last call that returned."};

// Closes the engine store, answering what its close reported.
Status close_engine(PyStore& self) {
  // An empty store means it was closed before, which counts as success. This lets close() be
  // called twice, or inside a with block that closes again at its end.
  if (!self.store) return {};
  // The outcome is kept before reset() destroys the engine store that reports it. The reset does
  // not depend on it, so after a failed close the object still counts as closed. The optional is
  // used directly because engine() would throw for a detached store, which then could not be
  // closed.
  Status closed = self.store->close();
  self.store.reset();
  return closed;
}

py::Ref close(PyStore& self, py::Args<kClose>&) {
  // The error is raised after close_engine has emptied the object, so a caller who catches it
  // holds a closed store and a second close() succeeds.
  if (Status closed = close_engine(self); !closed) map_err(std::move(closed).error()).raise();
  return py::none();
}

constexpr py::Signature kEnter{"__enter__", "Store", py::Receiver::Self, {},
    "Returns the store itself, for `with Store.open(path) as store:`."};

py::Ref enter(PyStore& self, py::Args<kEnter>&) {
  // A new reference to the same object, not a copy. The store is not checked, so entering a closed
  // one succeeds and the first method that needs the engine raises.
  return py::Ref::borrow(py::object_of(self));
}

// Python passes these three itself, all None when the block ended normally. They are optional so
// that the method can also be called without them.
constexpr py::Param kExitParams[] = {py::opt("exc_type", "None"), py::opt("exc_value", "None"),
                                     py::opt("traceback", "None")};
constexpr py::Signature kExit{"__exit__", "Store", py::Receiver::Self, kExitParams,
    "Closes the store, as close() does, and returns False, so an exception\n"
    "raised in the with block propagates; a close that failed raises IoError\n"
    "when the block raised nothing."};

py::Ref exit(PyStore& self, py::Args<kExit>& args) {
  // Closes first, whatever happened in the block, so the files are released when an exception is
  // on its way too.
  Status closed = close_engine(self);
  // A failed close is raised only when the block raised nothing. If the block ended with a
  // ValueError and the close fails as well, the caller sees the ValueError and the close error is
  // dropped.
  if (!closed && !args.given<"exc_type">()) map_err(std::move(closed).error()).raise();
  // A true value would tell Python to swallow the block's exception.
  return py::to_py_bool(false);
}

// Looks at the optional itself and not through engine(), so a closed store can still be printed:
// Store(system.h5, read_only=False, closed).
py::Ref repr(const PyStore& self) {
  return py::to_py(fmt::format("Store({}, read_only={}{})", self.label,
                               self.read_only ? "True" : "False",
                               self.store ? "" : ", closed"));
}

// Answers from the flag kept in the object, so it works after the store is closed.
py::Ref read_only(const PyStore& self) { return py::to_py_bool(self.read_only); }

py::Ref catalog(const PyStore& self) {
  // Unlike read_only, this asks the engine and therefore raises on a closed or detached store.
  return py::to_py(self.engine().catalog_in_memory() ? "memory" : "attached");
}

}  // namespace

void add_lifecycle_methods(StoreClass& cls) {
  using py::Access;
  // The class methods name no Access, as there is no instance yet to borrow. close and __exit__
  // are Exclusive because they empty the optional that reads depend on; repr and the properties
  // just read and are Shared. __enter__ is Free, since it hands back the object without looking at
  // the store.
  cls.class_method<kCreate, &create>()
      .class_method<kOpen, &open>()
      .class_method<kOpenCopy, &open_copy>()
      .class_method<kOpenWithoutCatalog, &open_without_catalog>()
      .method<kClose, Access::Exclusive, &close>()
      .method<kEnter, Access::Free, &enter>()
      .method<kExit, Access::Exclusive, &exit>()
      .repr<Access::Shared, &repr>()
      .property<Access::Shared, &read_only>("read_only",
                                            "Whether the store was opened with read_only=True.")
      .property<Access::Shared, &catalog>(
          "catalog", "\"memory\" when the catalog is held in memory, else \"attached\".");
}

}  // namespace kestrava::pyext
