/*
 * Holds a fixed set of JSON Schema documents in the program itself, each paired with a relative
 * path, and hands them out as one read-only view. The documents refer to each other by those
 * paths: the association document points to six row documents, which take shared definitions from
 * the two `common.json` documents. A path is therefore part of the contract, and renaming one
 * means changing the references to it in the other texts. Nothing is parsed here, so a slip in the
 * JSON does not stop the build.
 */
#include "openapi/schema/documents.h"

#include <array>

namespace kestrava::openapi::schema {

namespace {

// References resolve against a document's own path: from `TimeSeries/Scenarios.json`,
// `../Core/common.json` leads to the `Core/common.json` entry. A row type appears three times, in
// `oneOf`, in the discriminator's mapping and as the `const` of its own document; these differing
// constants keep a row from matching two branches. The names barred in TimeSeriesFeatures include
// every property of the six row documents, so a new property belongs there too. The array size
// must follow the number of entries: too small does not compile, too large leaves empty entries at
// the end.
constexpr std::array<Document, 10> kDocuments{{
    {"TimeSeries/TimeSeriesAssociation.json", R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "TimeSeriesAssociation",
  "description": "One time-series association row of any of the six wire types.",
  "oneOf": [
    {
      "$ref": "SingleTimeSeries.json"
    },
    {
      "$ref": "NonSequentialTimeSeries.json"
    },
    {
      "$ref": "Deterministic.json"
    },
    {
      "$ref": "DeterministicSingleTimeSeries.json"
    },
    {
      "$ref": "Probabilistic.json"
    },
    {
      "$ref": "Scenarios.json"
    }
  ],
  "discriminator": {
    "propertyName": "time_series_type",
    "mapping": {
      "SingleTimeSeries": "SingleTimeSeries.json#",
      "NonSequentialTimeSeries": "NonSequentialTimeSeries.json#",
      "Deterministic": "Deterministic.json#",
      "DeterministicSingleTimeSeries": "DeterministicSingleTimeSeries.json#",
      "Probabilistic": "Probabilistic.json#",
      "Scenarios": "Scenarios.json#"
    }
  }
})json"},
    {"TimeSeries/SingleTimeSeries.json", R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "SingleTimeSeries",
  "description": "One SingleTimeSeries association row.",
  "type": "object",
  "properties": {
    "association_id": {
      "type": "integer",
      "readOnly": true,
      "description": "Catalog id of the association row."
    },
    "owner_id": {
      "type": "integer"
    },
    "owner_type": {
      "type": "string"
    },
    "owner_category": {
      "$ref": "common.json#/$defs/OwnerCategory"
    },
    "time_series_type": {
      "type": "string",
      "const": "SingleTimeSeries",
      "default": "SingleTimeSeries"
    },
    "name": {
      "type": "string"
    },
    "features": {
      "$ref": "common.json#/$defs/TimeSeriesFeatures"
    },
    "uri": {
      "type": "string",
      "description": "Locator of the dense array."
    },
    "data_hash": {
      "type": "string"
    },
    "element_type": {
      "$ref": "common.json#/$defs/ElementType"
    },
    "element_shape": {
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      }
    },
    "array_shape": {
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      },
      "minItems": 1
    },
    "units": {
      "type": "string"
    },
    "quantity_kind": {
      "type": "string"
    },
    "unit_system": {
      "$ref": "../Core/common.json#/$defs/UnitSystem"
    },
    "time_reference": {
      "$ref": "common.json#/$defs/TimeReference"
    },
    "component_field": {
      "type": "string"
    },
    "application_data": {
      "type": "string"
    },
    "initial_timestamp": {
      "type": "string",
      "format": "date-time"
    },
    "resolution": {
      "$ref": "common.json#/$defs/Period"
    },
    "length": {
      "type": "integer",
      "minimum": 0
    }
  },
  "required": [
    "association_id",
    "owner_id",
    "owner_type",
    "owner_category",
    "time_series_type",
    "name",
    "features",
    "uri",
    "element_type",
    "element_shape",
    "initial_timestamp",
    "resolution",
    "length"
  ]
})json"},
    {"TimeSeries/NonSequentialTimeSeries.json", R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "NonSequentialTimeSeries",
  "description": "One NonSequentialTimeSeries association row.",
  "type": "object",
  "properties": {
    "association_id": {
      "type": "integer",
      "readOnly": true,
      "description": "Catalog id of the association row."
    },
    "owner_id": {
      "type": "integer"
    },
    "owner_type": {
      "type": "string"
    },
    "owner_category": {
      "$ref": "common.json#/$defs/OwnerCategory"
    },
    "time_series_type": {
      "type": "string",
      "const": "NonSequentialTimeSeries",
      "default": "NonSequentialTimeSeries"
    },
    "name": {
      "type": "string"
    },
    "features": {
      "$ref": "common.json#/$defs/TimeSeriesFeatures"
    },
    "uri": {
      "type": "string",
      "description": "Locator of the dense array."
    },
    "timestamps_uri": {
      "type": "string",
      "description": "Locator of the explicit time axis."
    },
    "data_hash": {
      "type": "string"
    },
    "element_type": {
      "$ref": "common.json#/$defs/ElementType"
    },
    "element_shape": {
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      }
    },
    "array_shape": {
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      },
      "minItems": 1
    },
    "units": {
      "type": "string"
    },
    "quantity_kind": {
      "type": "string"
    },
    "unit_system": {
      "$ref": "../Core/common.json#/$defs/UnitSystem"
    },
    "time_reference": {
      "$ref": "common.json#/$defs/TimeReference"
    },
    "component_field": {
      "type": "string"
    },
    "application_data": {
      "type": "string"
    },
    "length": {
      "type": "integer",
      "minimum": 0
    }
  },
  "required": [
    "association_id",
    "owner_id",
    "owner_type",
    "owner_category",
    "time_series_type",
    "name",
    "features",
    "uri",
    "element_type",
    "element_shape",
    "length"
  ]
})json"},
    {"TimeSeries/Deterministic.json", R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Deterministic",
  "description": "One Deterministic association row.",
  "type": "object",
  "properties": {
    "association_id": {
      "type": "integer",
      "readOnly": true,
      "description": "Catalog id of the association row."
    },
    "owner_id": {
      "type": "integer"
    },
    "owner_type": {
      "type": "string"
    },
    "owner_category": {
      "$ref": "common.json#/$defs/OwnerCategory"
    },
    "time_series_type": {
      "type": "string",
      "const": "Deterministic",
      "default": "Deterministic"
    },
    "name": {
      "type": "string"
    },
    "features": {
      "$ref": "common.json#/$defs/TimeSeriesFeatures"
    },
    "uri": {
      "type": "string",
      "description": "Locator of the dense array."
    },
    "data_hash": {
      "type": "string"
    },
    "element_type": {
      "$ref": "common.json#/$defs/ElementType"
    },
    "element_shape": {
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      }
    },
    "array_shape": {
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      },
      "minItems": 1
    },
    "units": {
      "type": "string"
    },
    "quantity_kind": {
      "type": "string"
    },
    "unit_system": {
      "$ref": "../Core/common.json#/$defs/UnitSystem"
    },
    "time_reference": {
      "$ref": "common.json#/$defs/TimeReference"
    },
    "component_field": {
      "type": "string"
    },
    "application_data": {
      "type": "string"
    },
    "initial_timestamp": {
      "type": "string",
      "format": "date-time"
    },
    "resolution": {
      "$ref": "common.json#/$defs/Period"
    },
    "horizon": {
      "$ref": "common.json#/$defs/Period"
    },
    "interval": {
      "$ref": "common.json#/$defs/Period"
    },
    "count": {
      "type": "integer",
      "minimum": 0
    }
  },
  "required": [
    "association_id",
    "owner_id",
    "owner_type",
    "owner_category",
    "time_series_type",
    "name",
    "features",
    "uri",
    "element_type",
    "element_shape",
    "initial_timestamp",
    "resolution",
    "horizon",
    "interval",
    "count"
  ]
})json"},
    {"TimeSeries/DeterministicSingleTimeSeries.json", R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "DeterministicSingleTimeSeries",
  "description": "One DeterministicSingleTimeSeries association row.",
  "type": "object",
  "properties": {
    "association_id": {
      "type": "integer",
      "readOnly": true,
      "description": "Catalog id of the association row."
    },
    "owner_id": {
      "type": "integer"
    },
    "owner_type": {
      "type": "string"
    },
    "owner_category": {
      "$ref": "common.json#/$defs/OwnerCategory"
    },
    "time_series_type": {
      "type": "string",
      "const": "DeterministicSingleTimeSeries",
      "default": "DeterministicSingleTimeSeries"
    },
    "name": {
      "type": "string"
    },
    "features": {
      "$ref": "common.json#/$defs/TimeSeriesFeatures"
    },
    "uri": {
      "type": "string",
      "description": "Locator of the dense array."
    },
    "data_hash": {
      "type": "string"
    },
    "element_type": {
      "$ref": "common.json#/$defs/ElementType"
    },
    "element_shape": {
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      }
    },
    "array_shape": {
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      },
      "minItems": 1
    },
    "units": {
      "type": "string"
    },
    "quantity_kind": {
      "type": "string"
    },
    "unit_system": {
      "$ref": "../Core/common.json#/$defs/UnitSystem"
    },
    "time_reference": {
      "$ref": "common.json#/$defs/TimeReference"
    },
    "component_field": {
      "type": "string"
    },
    "application_data": {
      "type": "string"
    },
    "initial_timestamp": {
      "type": "string",
      "format": "date-time"
    },
    "resolution": {
      "$ref": "common.json#/$defs/Period"
    },
    "horizon": {
      "$ref": "common.json#/$defs/Period"
    },
    "interval": {
      "$ref": "common.json#/$defs/Period"
    },
    "count": {
      "type": "integer",
      "minimum": 0
    }
  },
  "required": [
    "association_id",
    "owner_id",
    "owner_type",
    "owner_category",
    "time_series_type",
    "name",
    "features",
    "uri",
    "element_type",
    "element_shape",
    "initial_timestamp",
    "resolution",
    "horizon",
    "interval",
    "count"
  ]
})json"},
    {"TimeSeries/Probabilistic.json", R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Probabilistic",
  "description": "One Probabilistic association row.",
  "type": "object",
  "properties": {
    "association_id": {
      "type": "integer",
      "readOnly": true,
      "description": "Catalog id of the association row."
    },
    "owner_id": {
      "type": "integer"
    },
    "owner_type": {
      "type": "string"
    },
    "owner_category": {
      "$ref": "common.json#/$defs/OwnerCategory"
    },
    "time_series_type": {
      "type": "string",
      "const": "Probabilistic",
      "default": "Probabilistic"
    },
    "name": {
      "type": "string"
    },
    "features": {
      "$ref": "common.json#/$defs/TimeSeriesFeatures"
    },
    "uri": {
      "type": "string",
      "description": "Locator of the dense array."
    },
    "data_hash": {
      "type": "string"
    },
    "element_type": {
      "$ref": "common.json#/$defs/ElementType"
    },
    "element_shape": {
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      }
    },
    "array_shape": {
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      },
      "minItems": 1
    },
    "units": {
      "type": "string"
    },
    "quantity_kind": {
      "type": "string"
    },
    "unit_system": {
      "$ref": "../Core/common.json#/$defs/UnitSystem"
    },
    "time_reference": {
      "$ref": "common.json#/$defs/TimeReference"
    },
    "component_field": {
      "type": "string"
    },
    "application_data": {
      "type": "string"
    },
    "initial_timestamp": {
      "type": "string",
      "format": "date-time"
    },
    "resolution": {
      "$ref": "common.json#/$defs/Period"
    },
    "horizon": {
      "$ref": "common.json#/$defs/Period"
    },
    "interval": {
      "$ref": "common.json#/$defs/Period"
    },
    "count": {
      "type": "integer",
      "minimum": 0
    },
    "percentiles": {
      "type": "array",
      "items": {
        "type": "number"
      },
      "minItems": 1
    }
  },
  "required": [
    "association_id",
    "owner_id",
    "owner_type",
    "owner_category",
    "time_series_type",
    "name",
    "features",
    "uri",
    "element_type",
    "element_shape",
    "initial_timestamp",
    "resolution",
    "horizon",
    "interval",
    "count",
    "percentiles"
  ]
})json"},
    {"TimeSeries/Scenarios.json", R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Scenarios",
  "description": "One Scenarios association row.",
  "type": "object",
  "properties": {
    "association_id": {
      "type": "integer",
      "readOnly": true,
      "description": "Catalog id of the association row."
    },
    "owner_id": {
      "type": "integer"
    },
    "owner_type": {
      "type": "string"
    },
    "owner_category": {
      "$ref": "common.json#/$defs/OwnerCategory"
    },
    "time_series_type": {
      "type": "string",
      "const": "Scenarios",
      "default": "Scenarios"
    },
    "name": {
      "type": "string"
    },
    "features": {
      "$ref": "common.json#/$defs/TimeSeriesFeatures"
    },
    "uri": {
      "type": "string",
      "description": "Locator of the dense array."
    },
    "data_hash": {
      "type": "string"
    },
    "element_type": {
      "$ref": "common.json#/$defs/ElementType"
    },
    "element_shape": {
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      }
    },
    "array_shape": {
      "type": "array",
      "items": {
        "type": "integer",
        "minimum": 0
      },
      "minItems": 1
    },
    "units": {
      "type": "string"
    },
    "quantity_kind": {
      "type": "string"
    },
    "unit_system": {
      "$ref": "../Core/common.json#/$defs/UnitSystem"
    },
    "time_reference": {
      "$ref": "common.json#/$defs/TimeReference"
    },
    "component_field": {
      "type": "string"
    },
    "application_data": {
      "type": "string"
    },
    "initial_timestamp": {
      "type": "string",
      "format": "date-time"
    },
    "resolution": {
      "$ref": "common.json#/$defs/Period"
    },
    "horizon": {
      "$ref": "common.json#/$defs/Period"
    },
    "interval": {
      "$ref": "common.json#/$defs/Period"
    },
    "count": {
      "type": "integer",
      "minimum": 0
    },
    "scenario_count": {
      "type": "integer",
      "minimum": 1
    }
  },
  "required": [
    "association_id",
    "owner_id",
    "owner_type",
    "owner_category",
    "time_series_type",
    "name",
    "features",
    "uri",
    "element_type",
    "element_shape",
    "initial_timestamp",
    "resolution",
    "horizon",
    "interval",
    "count",
    "scenario_count"
  ]
})json"},
    {"TimeSeries/common.json", R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "TimeSeriesCommon",
  "description": "Definitions shared by the time-series association rows.",
  "$defs": {
    "OwnerCategory": {
      "type": "string",
      "enum": [
        "Component",
        "SupplementalAttribute"
      ]
    },
    "TimeSeriesFeatureValue": {
      "anyOf": [
        {
          "type": "integer"
        },
        {
          "type": "number"
        },
        {
          "type": "boolean"
        },
        {
          "type": "string"
        }
      ]
    },
    "TimeSeriesFeatures": {
      "type": "object",
      "additionalProperties": {
        "$ref": "#/$defs/TimeSeriesFeatureValue"
      },
      "propertyNames": {
        "not": {
          "enum": [
            "application_data",
            "array_shape",
            "association_id",
            "component_field",
            "count",
            "data",
            "data_hash",
            "dtype",
            "element_shape",
            "element_type",
            "ext",
            "features",
            "horizon",
            "id",
            "initial_timestamp",
            "interval",
            "length",
            "name",
            "owner_category",
            "owner_id",
            "owner_type",
            "percentiles",
            "quantity_kind",
            "resolution",
            "scenario_count",
            "time_reference",
            "time_series_type",
            "timestamps",
            "timestamps_uri",
            "unit_system",
            "units",
            "uri"
          ]
        }
      }
    },
    "ElementType": {
      "type": "string",
      "description": "Canonical text of the element type."
    },
    "TimeReference": {
      "type": "string",
      "description": "utc, zoneless, a signed offset such as -07:00, or a zone name."
    },
    "Period": {
      "type": "string",
      "description": "An ISO 8601 duration."
    }
  }
})json"},
    {"Core/common.json", R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$defs": {
    "UnitSystem": {
      "type": "string",
      "enum": [
        "COMPONENT_BASE",
        "NATURAL_UNITS"
      ]
    }
  }
})json"},
    {"Core/Associations/SupplementalAttributeAssociation.json", R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "SupplementalAttributeAssociation",
  "description": "One link between a component and a supplemental attribute.",
  "type": "object",
  "properties": {
    "component_id": {
      "type": "integer"
    },
    "component_type": {
      "type": "string"
    },
    "attribute_id": {
      "type": "integer"
    },
    "attribute_type": {
      "type": "string"
    }
  },
  "required": [
    "component_id",
    "component_type",
    "attribute_id",
    "attribute_type"
  ]
})json"},
}};

}  // namespace

// The view covers the table in the order written above and copies nothing. The table has static
// storage, so the view and the texts in it stay valid for the whole run, and callers need not keep
// copies.
std::span<const Document> documents() { return kDocuments; }

}  // namespace kestrava::openapi::schema
