// URL building for the generated clients: path parameters in style simple,
// query parameters in style form (exploded), and the operation path resolved
// below the server's base path.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvo::apiclient {

// One path segment: letters, digits and - . _ ~ : @ & = + $ stay, every other
// byte becomes %XX (upper-case hex), so "/" is "%2F" and a value never adds a
// path level. A value that is exactly "." or ".." is written %2E / %2E%2E:
// left bare, URL resolution would treat it as a step up the path.
std::string EscapePathSegment(std::string_view value);

// Path parameters rendered as text and escaped as one segment.
std::string PathParam(std::string_view value);
std::string PathParam(int64_t value);
std::string PathParam(bool value);

// Query encoding of one key or value: letters, digits and - . _ ~ stay, the
// blank is "+", every other byte is %XX.
std::string QueryEscape(std::string_view value);

// "true" or "false".
std::string FormatBool(bool value);

// The query of a request: written with the keys in ascending byte order and
// the values of one key in the order added.
class QueryValues {
 public:
  void Add(const std::string& key, const std::string& value) { values_[key].push_back(value); }
  // Style form, exploded: one pair per element.
  void AddEach(const std::string& key, const std::vector<std::string>& values);
  bool empty() const { return values_.empty(); }
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// The request URL of an operation: "." + operationPath resolved against
// `server` as a relative reference, by libcurl's URL parser (so a server
// ending in "/" keeps its path and the operation path lands below it), with
// `query` as the whole query. A server text that is not an absolute
// http(s)-style URL is an error.
Result<std::string> OperationURL(std::string_view server, std::string_view operationPath,
                                 const QueryValues& query = {});

}  // namespace halvo::apiclient
