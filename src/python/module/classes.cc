/*
 * Holds the fixed table that pairs each Python class name with the function that creates its type,
 * and exposes it as a span for the module's execution step to walk.
 */
#include "module/classes.h"

#include "associations/classes.h"
#include "conversions/enums.h"
#include "readers/forecast.h"
#include "readers/static.h"
#include "series/forecast.h"
#include "series/nonsequential.h"
#include "series/persistent.h"
#include "series/single.h"
#include "store/class.h"
#include "store/transaction.h"

namespace kestrava::pyext {

namespace {
// Entry order is the order of registration and of adding to the module, and each name becomes the
// attribute under which Python sees the class.
constexpr ClassEntry kClasses[] = {
    {"Store", register_store},
    {"Transaction", register_transaction},
    {"SingleTimeSeries", register_single_time_series},
    {"NonSequentialTimeSeries", register_non_sequential_time_series},
    {"PersistentTimeSeries", register_persistent_time_series},
    {"Deterministic", register_deterministic},
    {"Probabilistic", register_probabilistic},
    {"Scenarios", register_scenarios},
    {"TimeSeriesType", register_time_series_type},
    {"OwnerCategory", register_owner_category},
    {"SupplementalAttributeAssociation", register_supplemental_attribute_association},
    {"ParentChildAssociation", register_parent_child_association},
    {"StaticReader", register_static_reader},
    {"ForecastReader", register_forecast_reader},
};
}  // namespace

// The table has static storage, so the span stays valid after the call.
std::span<const ClassEntry> module_classes() { return kClasses; }

}  // namespace kestrava::pyext
