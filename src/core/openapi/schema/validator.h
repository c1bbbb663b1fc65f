// A JSON Schema (draft 2020-12) validator for exactly the keywords the
// embedded documents use: "$ref", "$defs", "type", "const", "enum",
// "minimum", "minItems", "items", "properties", "required",
// "additionalProperties", "propertyNames", "not", "anyOf" and "oneOf".
// "format" and the other annotations ("title", "description", "default",
// "readOnly", "discriminator", "$schema", "$comment", "examples") assert
// nothing. Any other keyword makes a schema fail to compile.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace kestrava::openapi::schema {

// One violation: where in the instance (a JSON Pointer) and what.
struct Violation {
  std::string location;
  std::string message;
};

// Hands out the document behind an absolute URI without fragment, or the
// reason it cannot.
using Retrieve = std::function<Result<nlohmann::json>(const std::string& uri)>;

class Validator {
 public:
  // Compiles schema, whose base URI is base_uri; references to other
  // documents are served by retrieve. Failure: a description of the fault.
  static Result<Validator> compile(const nlohmann::json& schema, const std::string& base_uri,
                                   const Retrieve& retrieve);

  // Every violation of instance, in schema order; empty when it is valid.
  std::vector<Violation> violations(const nlohmann::json& instance) const;
  bool is_valid(const nlohmann::json& instance) const;

  struct Node;  // a compiled schema; defined in validator.cc

 private:
  std::shared_ptr<const std::vector<Node>> nodes_;
};

// Resolves a reference against a base URI ("vendored:///a/b.json" and
// "../c.json#/x" give "vendored:///c.json#/x").
std::string resolve_uri(const std::string& base, const std::string& ref);

}  // namespace kestrava::openapi::schema
