// JSON documents of the exchange as a caller hands them in: any bytes parse
// to a value or give the Serde error, a parsed value written out parses back
// to itself, and each row checked against the embedded wire-contract
// documents passes or is refused as an invalid parameter, never anything else.
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "openapi/json_input.h"
#include "openapi/schema/schema.h"

namespace {

using kestrava::TimeSeriesError;
using kestrava::fuzz::require;
using nlohmann::json;
namespace schema = kestrava::openapi::schema;

void check_row(const json& row, std::size_t index) {
  for (const auto& [name, validator] : schema::time_series_validators()) {
    auto checked = schema::validate(validator, row, "time_series_associations", index);
    require(checked.has_value() == validator.is_valid(row),
            "validate and is_valid agree on a time series row");
    require(checked || checked.error().is(TimeSeriesError::Kind::InvalidParameter),
            "a refused time series row is an invalid parameter");
  }
  const auto& links = schema::supplemental_attribute_validator();
  auto checked = schema::validate(links, row, "supplemental_attribute_associations", index);
  require(checked.has_value() == links.is_valid(row), "validate and is_valid agree on a link row");
  require(checked || checked.error().is(TimeSeriesError::Kind::InvalidParameter),
          "a refused link row is an invalid parameter");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto document = kestrava::openapi::parse_document(kestrava::fuzz::as_text(data, size));
  if (!document) {
    require(document.error().is(TimeSeriesError::Kind::Serde), "a refused document is Serde");
    return 0;
  }
  const std::string quoted = kestrava::openapi::quote_value(*document);
  require(quoted.size() <= kestrava::openapi::kQuotedValueLimit, "a quoted value is cut");
  auto again = kestrava::openapi::parse_document(document->dump());
  require(again.has_value() && *again == *document, "a document written out parses back");
  // A document holds its rows in arrays: the top-level value, or one per
  // member of an object.
  std::size_t index = 0;
  auto rows_of = [&](const json& value) {
    if (value.is_array()) {
      for (const json& row : value) check_row(row, index++);
    } else {
      check_row(value, index++);
    }
  };
  if (document->is_object()) {
    rows_of(*document);
    for (const auto& [key, value] : document->items()) rows_of(value);
  } else {
    rows_of(*document);
  }
  return 0;
}
