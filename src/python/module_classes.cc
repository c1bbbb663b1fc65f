/*
 * Keeps one constant table that pairs a class name with the function that registers it, and hands
 * it out as a span. The table has static storage, so the span stays valid for the life of the
 * process and callers neither copy nor free it. Reading the table registers nothing; that happens
 * when a caller runs an entry's function.
 */
#include "module_classes.h"

#include "associations.h"
#include "enums.h"
#include "reader_forecast.h"
#include "reader_static.h"
#include "series_forecast.h"
#include "series_nonsequential.h"
#include "series_persistent.h"
#include "series_single.h"
#include "store_class.h"
#include "transaction.h"

namespace kestrava::pyext {

namespace {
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

std::span<const ClassEntry> module_classes() { return kClasses; }

}  // namespace kestrava::pyext
