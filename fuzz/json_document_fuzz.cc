// JSON documents of the exchange as a caller hands them in: any bytes parse
// to a value or give the Serde error; a parsed value written out parses back
// to itself; a document of rows keeps every row and notes only members its
// rows repeat; each row checked against the embedded wire-contract documents
// passes or is refused as an invalid parameter, and so are its features and
// periods as the import reads them. Never anything else.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "openapi/json_input.h"
#include "openapi/schema/schema.h"
#include "openapi/ts_wire.h"

namespace {

using kestrava::TimeSeriesError;
using kestrava::fuzz::require;
using nlohmann::json;
namespace openapi = kestrava::openapi;
namespace schema = kestrava::openapi::schema;

template <class R>
void refused_as_invalid(const R& result, const char* property) {
  require(result || result.error().is(TimeSeriesError::Kind::InvalidParameter), property);
}

void check_row(const json& row, std::size_t index) {
  for (const auto& [name, validator] : schema::time_series_validators()) {
    auto checked = schema::validate(validator, row, "time_series_associations", index);
    require(checked.has_value() == validator.is_valid(row),
            "validate and is_valid agree on a time series row");
    refused_as_invalid(checked, "a refused time series row is an invalid parameter");
  }
  const auto& links = schema::supplemental_attribute_validator();
  auto checked = schema::validate(links, row, "supplemental_attribute_associations", index);
  require(checked.has_value() == links.is_valid(row), "validate and is_valid agree on a link row");
  refused_as_invalid(checked, "a refused link row is an invalid parameter");
  if (!row.is_object()) return;
  if (auto features = row.find("features"); features != row.end() && features->is_object())
    refused_as_invalid(openapi::features_from_plain(*features),
                       "refused features are an invalid parameter");
  for (const char* member : {"resolution", "horizon", "interval"}) {
    if (auto text = row.find(member); text != row.end() && text->is_string())
      refused_as_invalid(openapi::parse_period(text->get<std::string>(), member),
                         "a refused period is an invalid parameter");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kestrava::fuzz::as_text(data, size);
  auto document = openapi::parse_document(text);
  // The rows as the import reads them, one at a time, with the member each
  // repeats.
  std::vector<nlohmann::json> rows;
  std::vector<std::pair<std::size_t, std::string>> repeated;
  const kestrava::Status read = openapi::for_each_row(
      text, [&](std::size_t index, nlohmann::json&& row, const std::string* twice) -> kestrava::Status {
        require(index == rows.size(), "rows are handed over in order");
        if (twice) repeated.emplace_back(index, *twice);
        rows.push_back(std::move(row));
        return {};
      });
  if (!document) {
    require(document.error().is(TimeSeriesError::Kind::Serde), "a refused document is Serde");
    require(!read && read.error().is(TimeSeriesError::Kind::Serde),
            "a refused document is no document of rows either");
    return 0;
  }
  const std::string quoted = openapi::quote_value(*document);
  require(quoted.size() <= openapi::kQuotedValueLimit, "a quoted value is cut");
  auto again = openapi::parse_document(document->dump());
  require(again.has_value() && *again == *document, "a document written out parses back");

  require(read.has_value() == document->is_array(), "only an array is a document of rows");
  if (!read) {
    require(read.error().is(TimeSeriesError::Kind::Serde), "a document of no rows is Serde");
    check_row(*document, 0);
    return 0;
  }
  require(rows.size() == document->size(), "a document of rows keeps every row");
  for (const auto& [index, name] : repeated) {
    require(index < rows.size() && rows[index].is_object() && rows[index].contains(name),
            "a repeated member belongs to a row that has it");
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    require(rows[i] == (*document)[i], "a row is the document's item");
    check_row(rows[i], i);
  }
  return 0;
}
