/*
 * Turns the embedded schema texts into parsed JSON and then into compiled validators, and folds
 * what a row violates into one error. Parsed documents and validators are function-local statics
 * built on first use, so asking for a validator pulls in the parsing without a set-up call.
 * References between documents come back through the retriever, which reads the same parsed map.
 * Bad embedded data ends in fatal, while a bad row or URI is returned as an error value.
 */
#include "openapi/schema/schema.h"

#include <fmt/format.h>

#include "openapi/schema/documents.h"

namespace kestrava::openapi::schema {

using nlohmann::json;

namespace {

std::map<std::string, json, std::less<>> parse_all() {
  std::map<std::string, json, std::less<>> out;
  for (const auto& doc : documents()) {
    try {
      out.emplace(std::string(doc.path), json::parse(doc.text));
    } catch (const json::exception& e) {
      fatal(fmt::format("vendored schema {} is not valid JSON: {}", doc.path, e.what()));
    }
  }
  return out;
}

}  // namespace

const std::map<std::string, json, std::less<>>& parsed() {
  // A throwing initialiser leaves the value unset; the next use retries.
  static const auto value = parse_all();
  return value;
}

Result<json> SchemaRetriever::retrieve(const std::string& uri) const {
  constexpr std::string_view scheme = "vendored:";
  if (!uri.starts_with(scheme)) {
    return invalid("expected a vendored: URI, got {}", uri);
  }
  std::string_view path = std::string_view(uri).substr(scheme.size());
  // An authority, if any, is empty for our URIs: "vendored:///x" has path "/x".
  if (path.starts_with("//")) {
    path.remove_prefix(2);
    path = path.substr(std::min(path.find('/'), path.size()));
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  const auto& docs = parsed();
  const auto it = docs.find(path);
  if (it == docs.end()) return invalid("no vendored schema at {}", path);
  return it->second;
}

Validator compile(std::string_view name) {
  const auto& docs = parsed();
  const auto it = docs.find(name);
  if (it == docs.end()) fatal(fmt::format("{} is not one of the vendored schemas", name));
  const SchemaRetriever retriever;
  auto validator = Validator::compile(it->second, fmt::format("{}{}", kUriPrefix, name),
                                      [&](const std::string& uri) {
                                        return retriever.retrieve(uri);
                                      });
  if (!validator) fatal(fmt::format("vendored schema {} does not compile: {}", name,
                                    validator.error().text()));
  return std::move(*validator);
}

const std::map<std::string, Validator, std::less<>>& time_series_validators() {
  static const auto value = [] {
    std::map<std::string, Validator, std::less<>> out;
    // Compiled by path but stored under the type name, the key by which a row's validator is
    // looked up.
    for (const auto& type : kWireTypes) out.emplace(std::string(type.name), compile(type.path));
    return out;
  }();
  return value;
}

const Validator& supplemental_attribute_validator() {
  static const Validator value = compile(kSupplementalAttributeDocument);
  return value;
}

Status validate(const Validator& validator, const json& row, std::string_view table,
                std::size_t index) {
  const auto found = validator.violations(row);
  if (found.empty()) return {};
  std::string joined;
  for (const auto& v : found) {
    // A violation of the row as a whole has an empty location, so its part starts with a bare
    // colon.
    if (!joined.empty()) joined += "; ";
    joined += fmt::format("{}: {}", v.location, v.message);
  }
  return invalid("{} row {} does not match the QuorvaneSchemas wire contract: {}", table, index,
                 joined);
}

}  // namespace kestrava::openapi::schema
