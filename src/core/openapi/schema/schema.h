// The embedded wire-contract documents, parsed and compiled once per
// process, and the check of one association row against them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"
#include "openapi/schema/validator.h"

namespace kestrava::openapi::schema {

// The URI scheme under which the embedded documents are named.
inline constexpr std::string_view kUriPrefix = "vendored:///";
inline constexpr std::string_view kSupplementalAttributeDocument =
    "Core/Associations/SupplementalAttributeAssociation.json";

// The six wire types, each with the path of its document, in table order.
struct WireType {
  std::string_view name;
  std::string_view path;
};
inline constexpr WireType kWireTypes[] = {
    {"SingleTimeSeries", "TimeSeries/SingleTimeSeries.json"},
    {"NonSequentialTimeSeries", "TimeSeries/NonSequentialTimeSeries.json"},
    {"Deterministic", "TimeSeries/Deterministic.json"},
    {"DeterministicSingleTimeSeries", "TimeSeries/DeterministicSingleTimeSeries.json"},
    {"Probabilistic", "TimeSeries/Probabilistic.json"},
    {"Scenarios", "TimeSeries/Scenarios.json"},
};

// Serves the embedded documents to the validator's reference resolution.
struct SchemaRetriever {
  // uri: an absolute URI without fragment. A copy of the document, or why not.
  Result<nlohmann::json> retrieve(const std::string& uri) const;
};

// Every embedded document, by path, parsed on first use.
const std::map<std::string, nlohmann::json, std::less<>>& parsed();

// The compiled validator of one embedded document. An unknown name or a
// document that does not compile is a fatal internal error.
Validator compile(std::string_view name);

// The validators of the six wire types, by type name, compiled on first use.
const std::map<std::string, Validator, std::less<>>& time_series_validators();
// The validator of the supplemental-attribute association document.
const Validator& supplemental_attribute_validator();

// Checks one row of a document; table names the rows in the message and
// index is the row's position in its document.
Status validate(const Validator& validator, const nlohmann::json& row, std::string_view table,
                std::size_t index);

}  // namespace kestrava::openapi::schema
