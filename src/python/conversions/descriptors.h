// DescriptorArgs: the seven descriptive keywords every series constructor
// and from_* method takes, resolved into the engine's Descriptors.
#pragma once

#include <optional>
#include <string>

#include "binding/args.h"
#include "types/descriptors.h"
#include "types/element_type.h"
#include "types/time_reference.h"

namespace kestrava::pyext {

struct DescriptorArgs {
  // In the order the signatures list them; absent and None are the same.
  static constexpr size_t kCount = 7;

  std::optional<std::string> application_data;
  std::optional<std::string> element_type;
  std::optional<std::string> units;
  std::optional<std::string> quantity_kind;
  std::optional<std::string> unit_system;
  std::optional<std::string> component_field;
  std::optional<std::string> time_reference;

  // The seven keywords of a signature that declares them (every series
  // signature ends with them), each an optional str (TypeError naming the
  // keyword otherwise), read in the order above.
  template <const py::Signature& Sig>
  static DescriptorArgs from_args(const py::Args<Sig>& args) {
    return {args.template get_opt<"application_data", std::string>(),
            args.template get_opt<"element_type", std::string>(),
            args.template get_opt<"units", std::string>(),
            args.template get_opt<"quantity_kind", std::string>(),
            args.template get_opt<"unit_system", std::string>(),
            args.template get_opt<"component_field", std::string>(),
            args.template get_opt<"time_reference", std::string>()};
  }

  // The Descriptors of a series whose caller inferred `element_type` (from
  // its array or values) and `time_reference` (from its timestamps, if any).
  // A given element_type or time_reference replaces the inferred one without
  // comparison (the series validation judges the array later); a bad
  // element_type or unit_system is InvalidParameterError; a bad
  // time_reference is the engine's error through map_err; a valid zone this
  // interpreter does not know costs a UserWarning (an error when warnings
  // are errors).
  Descriptors resolve(ElementType element_type,
                      std::optional<TimeReference> time_reference) const;
};

}  // namespace kestrava::pyext
