// The log targets of the engine: module paths under "kestrava_core", which
// filter directives such as "kestrava_core::storage=debug" select.
#pragma once

#include <string_view>

namespace kestrava::log::target {

inline constexpr std::string_view kCore = "kestrava_core";
inline constexpr std::string_view kMetadata = "kestrava_core::metadata";
inline constexpr std::string_view kMigrate = "kestrava_core::metadata::migrate";
inline constexpr std::string_view kStorage = "kestrava_core::storage";
inline constexpr std::string_view kHdf5 = "kestrava_core::storage::hdf5";
inline constexpr std::string_view kWriteBuffer = "kestrava_core::storage::write_buffer";
inline constexpr std::string_view kStore = "kestrava_core::store";
inline constexpr std::string_view kReader = "kestrava_core::reader";
inline constexpr std::string_view kOpenapi = "kestrava_core::openapi";

}  // namespace kestrava::log::target
