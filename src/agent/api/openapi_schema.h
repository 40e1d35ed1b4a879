// Checks a JSON value against a schema of an OpenAPI 3.0 document.
//
// Implemented: what the agent's document uses, that is $ref, type (with
// int32/int64/float formats), enum, required, properties, items, allOf,
// readOnly in requests and default values. A null value is always refused.
// The document loader rejects every other keyword, so no constraint is
// silently ignored.
//
// Stateless apart from the document; safe to use from many threads.
#pragma once

#include <string>

#include "agent/api/openapi_document.h"
#include "common/result.h"

namespace halvo::api::openapi {

struct SchemaOptions {
  // A request body: read-only properties must be absent (and are not
  // required).
  bool asRequest = true;
  // Adds the default of every absent property that has one.
  bool fillDefaults = true;
};

class SchemaValidator {
 public:
  explicit SchemaValidator(const Document& doc) : doc_(doc) {}

  // Checks `value`, filling in defaults when asked; stops at the first
  // error, whose text names where it is: `Error at "/session/stage": ...`.
  // `changed` (optional) is set when a default was filled in.
  Result<void> Validate(const Json& schema, Json& value, const SchemaOptions& options, bool* changed = nullptr) const;

 private:
  const Document& doc_;
};

}  // namespace halvo::api::openapi
