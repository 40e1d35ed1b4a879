// Query strings: parsing ("a=1&b&a=2") into name/value pairs in request
// order, with percent-decoding and "+" as a space.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace halvo::api {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct ParsedQuery {
  QueryParams params;
  // The first malformed pair's problem; that pair is left out.
  std::optional<std::string> error;
};

// Splits on "&"; a name without "=" has the empty value; empty pieces are
// skipped.
ParsedQuery ParseQuery(std::string_view raw);

// Percent-decodes; with plusIsSpace a "+" becomes " ". A "%" not followed by
// two hex digits is an error: invalid URL escape "%zz".
Result<std::string> PercentDecode(std::string_view text, bool plusIsSpace);

std::optional<std::string> FirstQueryValue(const QueryParams& query, std::string_view name);
std::vector<std::string> QueryValues(const QueryParams& query, std::string_view name);
bool HasQueryParam(const QueryParams& query, std::string_view name);

}  // namespace halvo::api
