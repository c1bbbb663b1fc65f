// The ten JSON Schema documents of the association wire contract, kept as
// program text so that checking a row never touches the file system.
#pragma once

#include <span>
#include <string_view>

namespace kestrava::openapi::schema {

struct Document {
  std::string_view path;  // "TimeSeries/SingleTimeSeries.json", ...
  std::string_view text;
};

// The documents in table order.
std::span<const Document> documents();

}  // namespace kestrava::openapi::schema
