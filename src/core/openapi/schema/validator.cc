/*
 * Compiles a JSON Schema into a flat vector of nodes and evaluates JSON values against it. The
 * compiler gives a schema location an index, follows $ref into other documents through the
 * retriever, and refuses keywords it does not implement. Evaluation starts at node 0 and goes from
 * node to node by index, either collecting violations with their locations or stopping at the
 * first. Nodes are built completely before evaluation and constant from then on.
 */
#include "openapi/schema/validator.h"

#include <cctype>
#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "openapi/json_input.h"

namespace kestrava::openapi::schema {

using nlohmann::json;

namespace {

// One bit per type, so a "type" list becomes a mask: ["integer", "null"] is 4 | 1 = 5. Zero stays
// free to mean that the keyword is absent.
enum TypeBit : unsigned {
  kNull = 1, kBoolean = 2, kInteger = 4, kNumber = 8, kString = 16, kArray = 32, kObject = 64,
};

// Used for parsing and for messages, so a message lists type names in this order and not in the
// document's.
constexpr std::pair<std::string_view, unsigned> kTypeNames[] = {
    {"null", kNull},     {"boolean", kBoolean}, {"integer", kInteger}, {"number", kNumber},
    {"string", kString}, {"array", kArray},     {"object", kObject},
};

// Keywords that annotate and assert nothing.
constexpr std::string_view kAnnotations[] = {
    "$schema", "$comment", "title", "description", "default", "readOnly",
    "writeOnly", "examples", "format", "discriminator", "deprecated",
};

bool is_integral(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // floor of infinity equals infinity, so the comparison alone would accept it. 42.0 passes, 1.5
  // does not.
  return std::isfinite(d) && d == std::floor(d);
}

// One matching bit is enough. Integers satisfy "number" too, and a float satisfies "integer" when
// it has no fraction.
bool has_type(const json& v, unsigned types) {
  if ((types & kNull) && v.is_null()) return true;
  if ((types & kBoolean) && v.is_boolean()) return true;
  if ((types & kNumber) && v.is_number()) return true;
  if ((types & kInteger) && is_integral(v)) return true;
  if ((types & kString) && v.is_string()) return true;
  if ((types & kArray) && v.is_array()) return true;
  if ((types & kObject) && v.is_object()) return true;
  return false;
}

// Needs an integer value. The library stores integers as int64_t or uint64_t, and 128 bits hold
// both ranges, so -1 stays below 18446744073709551615 instead of wrapping.
__int128 as_int128(const json& v) {
  if (v.is_number_unsigned()) return static_cast<__int128>(v.get<uint64_t>());
  return static_cast<__int128>(v.get<int64_t>());
}

bool less_than(const json& value, const json& limit) {
  // As doubles, 9007199254740992 and 9007199254740993 are equal, so integers are compared exactly.
  // Once a float is involved both become doubles. Both arguments must be numbers, or get throws.
  if (value.is_number_integer() && limit.is_number_integer()) {
    return as_int128(value) < as_int128(limit);
  }
  return value.get<double>() < limit.get<double>();
}

// Makes a member name one JSON Pointer token: "a/b~c" becomes "a~1b~0c". Going character by
// character keeps a "~" just written from being escaped again. Serves both schema pointers and
// reported locations.
std::string escape_pointer_token(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// A URI fragment's %XX escapes decoded.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decodes when two hex digits follow, as in "%7E1" to "~1"; other percent signs are copied as
    // they are. The casts matter because isxdigit is undefined for negative char values.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string enum_message(const json& value, const std::vector<json>& allowed) {
  std::string list;
  switch (allowed.size()) {
    // An empty enum compiles and refuses any value, so it needs a wording too.
    case 0: list = "nothing"; break;
    case 1: list = quote_value(allowed[0]); break;
    case 2: list = quote_value(allowed[0]) + " or " + quote_value(allowed[1]); break;
    case 3:
      list = fmt::format("{}, {} or {}", quote_value(allowed[0]), quote_value(allowed[1]),
                         quote_value(allowed[2]));
      break;
    default:
      // Two values are named and the rest counted: five allowed values read "a, b or 3 other
      // candidates".
      list = fmt::format("{}, {} or {} other candidates", quote_value(allowed[0]),
                         quote_value(allowed[1]), allowed.size() - 2);
  }
  return fmt::format("{} is not one of {}", quote_value(value), list);
}

// A validation that follows references without descending into the
// instance could loop; past this many nested evaluations it stops.
constexpr int kMaxEvaluationDepth = 1024;

}  // namespace

// One compiled schema. The int members are indices into the node vector and not pointers, because
// the vector grows during compilation and recursive schemas form cycles. An empty optional means
// that the keyword is absent, which keeps "const": null apart from no "const".
struct Validator::Node {
  std::optional<bool> always;  // a boolean schema
  std::optional<int> ref;
  unsigned types = 0;  // 0: no "type"
  std::optional<json> constant;
  std::optional<std::vector<json>> allowed;
  std::optional<json> minimum;
  std::optional<std::size_t> min_items;
  std::optional<int> items;
  std::vector<std::pair<std::string, int>> properties;
  std::vector<std::string> required;
  std::optional<int> additional;
  std::optional<int> property_names;
  std::optional<int> negated;
  // The text of the "not" schema, kept for the message because evaluation sees nodes and not the
  // source document.
  std::string negated_text;
  std::vector<int> any_of;
  std::vector<int> one_of;
};

using Node = Validator::Node;

std::string resolve_uri(const std::string& base, const std::string& ref) {
  const auto hash = ref.find('#');
  const std::string path = ref.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : ref.substr(hash);
  std::string base_doc = base.substr(0, base.find('#'));
  // "#/$defs/Id" stays within the base document, whose own fragment is dropped.
  if (path.empty()) return base_doc + fragment;
  // A colon before the first slash marks a scheme, as in "urn:x". In "a/b:c" the slash comes
  // first, so it is relative; with neither, npos < npos is false and it is relative as well.
  if (path.find("://") != std::string::npos || path.find(':') < path.find('/')) {
    return path + fragment;  // already absolute
  }
  // Split the base into scheme+authority and path.
  const auto scheme_end = base_doc.find("://");
  std::string prefix;
  std::string base_path = base_doc;
  if (scheme_end != std::string::npos) {
    const auto path_start = base_doc.find('/', scheme_end + 3);
    prefix = base_doc.substr(0, path_start == std::string::npos ? base_doc.size() : path_start);
    base_path = path_start == std::string::npos ? "/" : base_doc.substr(path_start);
  }
  std::vector<std::string> segments;
  // Both calls append to the same list, so ".." in the reference can remove a segment of the base.
  // At the root it has no effect. Empty and "." segments are dropped.
  auto push_segments = [&](const std::string& p) {
    std::size_t start = 0;
    while (start <= p.size()) {
      const auto slash = p.find('/', start);
      const std::string seg =
          p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (seg == "..") {
        if (!segments.empty()) segments.pop_back();
      } else if (seg != "." && !seg.empty()) {
        segments.push_back(seg);
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  };
  if (path.front() != '/') {
    // Keeps the base's directory and cuts its last segment. Without a slash, npos + 1 wraps to 0
    // and nothing is kept. A reference that starts with a slash skips this and replaces the whole
    // path.
    push_segments(base_path.substr(0, base_path.rfind('/') + 1));
  }
  push_segments(path);
  std::string joined;
  for (const auto& s : segments) joined += "/" + s;
  if (joined.empty()) joined = "/";
  return prefix + joined + fragment;
}

namespace {

// Builds the node vector recursively: compile_at hands out indices, build reads one schema and
// calls compile_at for its parts. An error anywhere travels up and ends the whole compilation.
class Compiler {
 public:
  explicit Compiler(const Retrieve& retrieve) : retrieve_(retrieve) {}

  std::vector<Node> nodes;

  // Seeds the root document, so a reference back to it is answered without the retriever.
  void add_document(const std::string& uri, const json& doc) { documents_[uri] = doc; }

  // Takes a URI without fragment and an escaped JSON Pointer, empty for the whole document.
  // Returns the index of the node there, compiling it on the first request.
  Result<int> compile_at(const std::string& uri, const std::string& pointer) {
    const std::string key = uri + "#" + pointer;
    if (auto it = compiled_.find(key); it != compiled_.end()) return it->second;
    auto doc = documents_.find(uri);
    if (doc == documents_.end()) {
      auto fetched = retrieve_(uri);
      if (!fetched) return invalid("cannot retrieve {}: {}", uri, fetched.error().text());
      // Kept under its URI, so further references into the document need no second fetch.
      doc = documents_.emplace(uri, std::move(*fetched)).first;
    }
    const json* schema = nullptr;
    try {
      // The constructor throws on a malformed pointer and at() on one that leads nowhere; both
      // exceptions derive from json::exception.
      schema = &doc->second.at(json::json_pointer(pointer));
    } catch (const json::exception&) {
      return invalid("{} names no schema", key);
    }
    const int index = static_cast<int>(nodes.size());
    nodes.emplace_back();
    // Recorded before build, so a schema that refers to itself finds its index here and ends the
    // recursion. That node may still be blank, which is harmless because compiling needs its index
    // and not its content.
    compiled_[key] = index;
    auto node = build(*schema, uri, pointer);
    if (!node) return fail(std::move(node).error());
    // Stored by index after build, since nested calls append to the vector and may move its
    // elements; a reference taken before build could dangle.
    nodes[index] = std::move(*node);
    return index;
  }

 private:
  Result<Node> build(const json& schema, const std::string& uri, const std::string& pointer) {
    Node node;
    const std::string here = uri + "#" + pointer;
    if (schema.is_boolean()) {
      node.always = schema.get<bool>();
      return node;
    }
    if (!schema.is_object()) return invalid("{} is not a schema", here);
    // A subschema's key is its position in the document, so a $ref with the same pointer shares
    // its node.
    auto sub = [&](const std::string& token) {
      return compile_at(uri, pointer + "/" + token);  // token: already escaped
    };
    auto bad = [&](std::string_view keyword, std::string_view what) {
      return invalid("\"{}\" at {} must be {}", keyword, here, what);
    };
    // Compiles the entries of anyOf or oneOf in order, as "anyOf/0", "anyOf/1" and so on.
    auto schema_list = [&](const std::string& keyword, const json& value,
                           std::vector<int>& out) -> Result<bool> {
      if (!value.is_array() || value.empty()) return bad(keyword, "a non-empty array of schemas");
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto idx = sub(keyword + "/" + std::to_string(i));
        if (!idx) return fail(std::move(idx).error());
        out.push_back(*idx);
      }
      return true;
    };
    // Each keyword fills its own field of the node, so the order in which they are visited does
    // not affect the result.
    for (const auto& [keyword, value] : schema.items()) {
      bool annotation = false;
      for (auto a : kAnnotations) annotation = annotation || keyword == a;
      if (annotation) continue;
      if (keyword == "$ref") {
        if (!value.is_string()) return bad(keyword, "a string");
        // The base is the document's URI throughout. "$id", which could change it, falls to the
        // unsupported-keyword error below.
        const std::string target = resolve_uri(uri, value.get<std::string>());
        const auto hash = target.find('#');
        const std::string target_doc = target.substr(0, hash);
        // Decoded before it is read as a pointer: "#/$defs/a%7E1b" gives "/$defs/a~1b", which
        // names the definition "a/b". An empty fragment means the whole document.
        const std::string fragment =
            percent_decode(hash == std::string::npos ? "" : target.substr(hash + 1));
        if (!fragment.empty() && fragment.front() != '/') {
          return invalid("{}: anchors are not supported ({})", here, target);
        }
        auto idx = compile_at(target_doc, fragment);
        if (!idx) return fail(std::move(idx).error());
        // Stored beside the other keywords instead of replacing them, so siblings of $ref still
        // apply.
        node.ref = *idx;
      } else if (keyword == "$defs") {
        if (!value.is_object()) return bad(keyword, "an object of schemas");
        // Definitions are compiled even if nothing refers to them, so a mistake in one shows up
        // here. The index is not needed: a $ref finds it through compiled_.
        for (const auto& [name, def] : value.items()) {
          (void)def;
          auto idx = sub("$defs/" + escape_pointer_token(name));
          if (!idx) return fail(std::move(idx).error());
        }
      } else if (keyword == "type") {
        // A single name is wrapped so that both forms take the same loop.
        const json names = value.is_array() ? value : json::array({value});
        if (names.empty()) return bad(keyword, "a type name or a non-empty array of them");
        for (const auto& n : names) {
          unsigned bit = 0;
          for (const auto& [name, b] : kTypeNames) {
            if (n.is_string() && n.get<std::string>() == name) bit = b;
          }
          // A zero bit means an unknown name or an entry that is no string; a bit already set
          // means a repeated name.
          if (bit == 0 || (node.types & bit)) return bad(keyword, "distinct JSON type names");
          node.types |= bit;
        }
      } else if (keyword == "const") {
        node.constant = value;
      } else if (keyword == "enum") {
        if (!value.is_array()) return bad(keyword, "an array");
        node.allowed = std::vector<json>(value.begin(), value.end());
      } else if (keyword == "minimum") {
        if (!value.is_number()) return bad(keyword, "a number");
        node.minimum = value;
      } else if (keyword == "minItems") {
        // The integral check comes first because get<double> throws on values that are no number.
        // A float such as 2.0 is accepted and converted.
        if (!is_integral(value) || value.get<double>() < 0) {
          return bad(keyword, "a non-negative integer");
        }
        node.min_items = value.get<std::size_t>();
      } else if (keyword == "items") {
        if (!value.is_object() && !value.is_boolean()) return bad(keyword, "a schema");
        auto idx = sub("items");
        if (!idx) return fail(std::move(idx).error());
        node.items = *idx;
      } else if (keyword == "properties") {
        if (!value.is_object()) return bad(keyword, "an object of schemas");
        for (const auto& [name, def] : value.items()) {
          (void)def;
          auto idx = sub("properties/" + escape_pointer_token(name));
          if (!idx) return fail(std::move(idx).error());
          // The plain name is kept for lookup in the instance; the escaped form serves just to
          // reach the schema.
          node.properties.emplace_back(name, *idx);
        }
      } else if (keyword == "required") {
        if (!value.is_array()) return bad(keyword, "an array of distinct strings");
        for (const auto& n : value) {
          if (!n.is_string()) return bad(keyword, "an array of distinct strings");
          for (const auto& seen : node.required) {
            if (seen == n.get<std::string>()) return bad(keyword, "an array of distinct strings");
          }
          node.required.push_back(n.get<std::string>());
        }
      } else if (keyword == "additionalProperties" || keyword == "propertyNames" ||
                 keyword == "not") {
        if (!value.is_object() && !value.is_boolean()) return bad(keyword, "a schema");
        // For these three keywords the value is itself the schema, so the keyword is the pointer
        // token.
        auto idx = sub(keyword);
        if (!idx) return fail(std::move(idx).error());
        if (keyword == "additionalProperties") node.additional = *idx;
        if (keyword == "propertyNames") node.property_names = *idx;
        if (keyword == "not") {
          node.negated = *idx;
          node.negated_text = quote_value(value);
        }
      } else if (keyword == "anyOf" || keyword == "oneOf") {
        auto ok = schema_list(keyword, value, keyword == "anyOf" ? node.any_of : node.one_of);
        if (!ok) return fail(std::move(ok).error());
      } else {
        // Refused and not skipped, so a constraint that is not implemented cannot go unnoticed.
        return invalid("unsupported keyword \"{}\" at {}", keyword, here);
      }
    }
    return node;
  }

  // Refers to the caller's function, which has to outlive the compiler.
  const Retrieve& retrieve_;
  // Must keep its elements in place, as std::map does: compile_at holds a pointer into one
  // document while nested references insert others.
  std::map<std::string, json> documents_;
  // Node index by "uri#pointer", including nodes still being built.
  std::map<std::string, int> compiled_;
};

// One walk over an instance. A null out_ selects the quiet mode, which also serves as the trial
// run for not, anyOf and oneOf.
class Evaluation {
 public:
  Evaluation(const std::vector<Node>& nodes, std::vector<Violation>* out)
      : nodes_(nodes), out_(out) {}

  // Reports violations of node by instance into out_ (when set); returns
  // whether there were none. Without out_ it stops at the first.
  bool check(int index, const json& instance, const std::string& location, int depth) {
    // The schema {"$ref": "#"} compiles to a node that refers to itself; evaluation would recurse
    // without end and here stops once depth reaches 1025. Steps into members and elements count as
    // well.
    if (depth > kMaxEvaluationDepth) {
      return report(location, "the schema's references nest too deep to evaluate");
    }
    const Node& node = nodes_[index];
    if (node.always) {
      return *node.always ? true
                          : report(location, fmt::format("False schema does not allow {}",
                                                         quote_value(instance)));
    }
    bool valid = true;
    // Quiet evaluation ends with the first violation; collecting goes through the remaining
    // keywords.
    auto keep_going = [&] { return valid || out_ != nullptr; };
    if (node.ref) valid = check(*node.ref, instance, location, depth + 1) && valid;
    if (keep_going() && node.types != 0 && !has_type(instance, node.types)) {
      std::string names;
      for (const auto& [name, bit] : kTypeNames) {
        if (node.types & bit) names += (names.empty() ? "\"" : ", \"") + std::string(name) + "\"";
      }
      valid = report(location, fmt::format("{} is not of type {}", quote_value(instance), names));
    }
    // The library compares integers and floats by value, so 1.0 meets "const": 1.
    if (keep_going() && node.constant && instance != *node.constant) {
      valid = report(location, fmt::format("{} was expected", quote_value(*node.constant)));
    }
    if (keep_going() && node.allowed) {
      bool found = false;
      for (const auto& a : *node.allowed) found = found || instance == a;
      if (!found) valid = report(location, enum_message(instance, *node.allowed));
    }
    // Limits apply to numbers only; other values are left to "type". The check also keeps
    // less_than from throwing on them.
    if (keep_going() && node.minimum && instance.is_number() &&
        less_than(instance, *node.minimum)) {
      valid = report(location, fmt::format("{} is less than the minimum of {}",
                                           quote_value(instance), quote_value(*node.minimum)));
    }
    if (instance.is_array()) {
      if (keep_going() && node.min_items && instance.size() < *node.min_items) {
        valid = report(location, fmt::format("{} has less than {} item{}", quote_value(instance),
                                             *node.min_items, *node.min_items == 1 ? "" : "s"));
      }
      if (node.items) {
        for (std::size_t i = 0; i < instance.size() && keep_going(); ++i) {
          // check stands left of && so that it runs even when valid is already false; the other
          // way round, later elements would go unreported.
          valid = check(*node.items, instance[i], location + "/" + std::to_string(i), depth + 1) &&
                  valid;
        }
      }
    }
    if (instance.is_object()) {
      for (const auto& [name, idx] : node.properties) {
        if (!keep_going()) break;
        // An absent member is no violation here; "required" deals with that.
        if (auto it = instance.find(name); it != instance.end()) {
          valid = check(idx, *it, location + "/" + escape_pointer_token(name), depth + 1) && valid;
        }
      }
      for (const auto& name : node.required) {
        if (!keep_going()) break;
        if (!instance.contains(name)) {
          valid = report(location, fmt::format("{} is a required property", quote_value(name)));
        }
      }
      if (node.additional) {
        for (const auto& [name, value] : instance.items()) {
          if (!keep_going()) break;
          bool declared = false;
          // Declared means listed in "properties" of this same node. Members named behind a $ref
          // or in an anyOf branch count as additional.
          for (const auto& p : node.properties) declared = declared || p.first == name;
          if (!declared) {
            valid = check(*node.additional, value,
                          location + "/" + escape_pointer_token(name), depth + 1) &&
                    valid;
          }
        }
      }
      if (node.property_names) {
        for (const auto& [name, value] : instance.items()) {
          (void)value;
          if (!keep_going()) break;
          // The name is checked as a JSON string, at the location of the object that holds it.
          valid = check(*node.property_names, json(name), location, depth + 1) && valid;
        }
      }
    }
    // The sense is reversed: a clean trial run is the violation.
    if (keep_going() && node.negated && probe(*node.negated, instance, depth)) {
      valid = report(location, fmt::format("{} should not be valid under {}",
                                           quote_value(instance), node.negated_text));
    }
    if (keep_going() && !node.any_of.empty()) {
      bool any = false;
      // Trials stop at the first match. Their own violations are dropped, so the message speaks of
      // the value as a whole and not of single branches.
      for (int sub : node.any_of) any = any || probe(sub, instance, depth);
      if (!any) {
        valid = report(location,
                       fmt::format("{} is not valid under any of the schemas listed in the "
                                   "'anyOf' keyword",
                                   quote_value(instance)));
      }
    }
    if (keep_going() && !node.one_of.empty()) {
      int matches = 0;
      // Unlike anyOf this tries every branch, because a second match is a violation too.
      for (int sub : node.one_of) matches += probe(sub, instance, depth) ? 1 : 0;
      if (matches == 0) {
        valid = report(location,
                       fmt::format("{} is not valid under any of the schemas listed in the "
                                   "'oneOf' keyword",
                                   quote_value(instance)));
      } else if (matches > 1) {
        valid = report(location,
                       fmt::format("{} is valid under more than one of the schemas listed in "
                                   "the 'oneOf' keyword",
                                   quote_value(instance)));
      }
    }
    return valid;
  }

 private:
  // Tries a schema without reporting. The location can be empty since nothing is recorded, but the
  // depth is passed on so that loops through these keywords still hit the limit.
  bool probe(int index, const json& instance, int depth) {
    Evaluation quiet(nodes_, nullptr);
    return quiet.check(index, instance, "", depth + 1);
  }

  // Returns false so that a caller can assign or return the result directly; in quiet mode the
  // message is discarded.
  bool report(const std::string& location, std::string message) {
    if (out_ != nullptr) out_->push_back({location, std::move(message)});
    return false;
  }

  // Both members refer to objects of the caller, which must outlive the evaluation.
  const std::vector<Node>& nodes_;
  std::vector<Violation>* out_;
};

}  // namespace

Result<Validator> Validator::compile(const json& schema, const std::string& base_uri,
                                     const Retrieve& retrieve) {
  Compiler compiler(retrieve);
  const std::string doc_uri = base_uri.substr(0, base_uri.find('#'));
  compiler.add_document(doc_uri, schema);
  // The first call on an empty vector gives the root index 0, where violations and is_valid start.
  auto root = compiler.compile_at(doc_uri, "");
  if (!root) return fail(std::move(root).error());
  Validator v;
  // Moved out once compilation has succeeded, so a failed attempt leaves no half-built validator.
  v.nodes_ = std::make_shared<const std::vector<Node>>(std::move(compiler.nodes));
  return v;
}

std::vector<Violation> Validator::violations(const json& instance) const {
  std::vector<Violation> out;
  // The root location is empty, and deeper ones append "/" and a token. An empty result means the
  // instance is valid.
  Evaluation(*nodes_, &out).check(0, instance, "", 0);
  return out;
}

bool Validator::is_valid(const json& instance) const {
  return Evaluation(*nodes_, nullptr).check(0, instance, "", 0);
}

}  // namespace kestrava::openapi::schema
