/*
 * Reads, creates and replaces scalar text attributes on an HDF5 object. Reading and writing share
 * one string type, built anew for each call. Writes refuse a NUL before touching the object and
 * answer errors as values, while a read folds its failures into an empty optional. Replacing is a
 * delete followed by the plain write.
 */
#include "storage/hdf5/attr.h"

#include <fmt/format.h>

namespace kestrava::hdf5 {

namespace {

// The memory and file type of every text attribute.
Result<Type> utf8_string_type() {
  // H5T_C_S1 is a predefined type that cannot be altered, so the size and charset are set on a
  // copy.
  KESTRAVA_TRY(Type t, own<Kind::Type>(H5Tcopy(H5T_C_S1), "copy string type"));
  KESTRAVA_TRY_VOID(check(H5Tset_size(t.get(), H5T_VARIABLE), "set string size"));
  KESTRAVA_TRY_VOID(check(H5Tset_cset(t.get(), H5T_CSET_UTF8), "set string charset"));
  return t;
}

}  // namespace

std::optional<std::string> read_str_attr(hid_t object, std::string_view name_view) {
  Guard guard;
  std::string name(name_view);
  auto read = [&]() -> Result<std::string> {
    // Zero means absent and a negative value means the lookup failed; both end the read here, and
    // the message is dropped below.
    htri_t exists = H5Aexists(object, name.c_str());
    if (exists <= 0) return fail(last_error("attribute absent"));
    KESTRAVA_TRY(Attr attr, own<Kind::Attr>(H5Aopen(object, name.c_str(), H5P_DEFAULT), "open"));
    KESTRAVA_TRY(Space space, own<Kind::Space>(H5Aget_space(attr.get()), "space"));
    if (H5Sget_simple_extent_type(space.get()) != H5S_SCALAR) return fail(map_h5("not scalar"));
    KESTRAVA_TRY(Type type, utf8_string_type());
    char* raw = nullptr;
    KESTRAVA_TRY_VOID(check(H5Aread(attr.get(), type.get(), &raw), "read"));
    // The library allocated the text, so it is copied out first and then freed with the library's
    // own routine.
    std::string text = raw ? std::string(raw) : std::string();
    if (raw) H5free_memory(raw);
    return text;
  };
  auto text = read();
  if (!text) return std::nullopt;
  return std::move(*text);
}

namespace {

// A text attribute holds no NUL: the library would cut the value there.
Status check_encodable(std::string_view value) {
  if (value.find('\0') != std::string_view::npos)
    return integrity("attr encode: string error: variable length string with internal null");
  return {};
}

}  // namespace

Status write_str_attr(hid_t object, std::string_view name_view, std::string_view value_view) {
  KESTRAVA_TRY_VOID(check_encodable(value_view));
  Guard guard;
  std::string name(name_view);
  std::string value(value_view);
  KESTRAVA_TRY(Type type, utf8_string_type());
  KESTRAVA_TRY(Space space, own<Kind::Space>(H5Screate(H5S_SCALAR), "create scalar dataspace"));
  KESTRAVA_TRY(Attr attr,
               own<Kind::Attr>(H5Acreate2(object, name.c_str(), type.get(), space.get(),
                                          H5P_DEFAULT, H5P_DEFAULT),
                               fmt::format("create attribute {}", name)));
  // For a variable-length type the library expects the address of the pointer, not of the
  // characters.
  const char* data = value.c_str();
  return check(H5Awrite(attr.get(), type.get(), &data), fmt::format("write attribute {}", name));
}

Status replace_str_attr(hid_t object, std::string_view name_view, std::string_view value) {
  // Refuse a bad value before the delete, so the old text survives it.
  KESTRAVA_TRY_VOID(check_encodable(value));
  Guard guard;
  std::string name(name_view);
  htri_t exists = H5Aexists(object, name.c_str());
  if (exists < 0) return fail(last_error(fmt::format("look up attribute {}", name)));
  if (exists > 0)
    KESTRAVA_TRY_VOID(check(H5Adelete(object, name.c_str()), fmt::format("delete attribute {}", name)));
  // Takes a second Guard while this one is held, so Guard has to nest; the NUL check runs again
  // and passes.
  return write_str_attr(object, name, value);
}

}  // namespace kestrava::hdf5
