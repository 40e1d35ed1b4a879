// The agent's API document, built into the program.
//
// api/openapi.json is gzip-compressed and base64-encoded at build time into
// `swaggerSpec`; editing that file and rebuilding is the only way the
// document changes. It is decoded once (rawSpec) and loaded on request
// (GetSwagger). All functions are thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/api/openapi_document.h"
#include "common/result.h"

namespace halvo::api {

// Generated: the encoded document as string pieces, in order.
extern const std::span<const std::string_view> swaggerSpec;

// Supplies document bytes: the same decoded bytes (or error) on every call.
using DocumentSupplier = std::function<const Result<std::string>&()>;

// Joins the pieces, base64-decodes and gunzips them. An error names the
// step that failed, in the words the agent has always used for the
// embedded document.
Result<std::string> decodeSpec(std::span<const std::string_view> pieces = swaggerSpec);

// Decodes now, once, and returns a supplier of that result.
DocumentSupplier decodeSpecCached(std::span<const std::string_view> pieces = swaggerSpec);

// The built-in document's bytes, decoded on first use and then kept.
const Result<std::string>& rawSpec();

// A table from a path to a supplier of document bytes: empty for "",
// otherwise { pathToFile: rawSpec }.
std::map<std::string, DocumentSupplier> PathToRawSpec(const std::string& pathToFile);

// A loader that allows external references and reads them from `table`, by
// the reference's path cleaned as a slash-separated path; a path that is not
// in the table fails with "path not found: %s".
openapi::Loader DocumentLoader(std::map<std::string, DocumentSupplier> table);

// Loads the built-in document with DocumentLoader(PathToRawSpec("")): the
// document has no external references, so the table stays unused.
Result<std::shared_ptr<const openapi::Document>> GetSwagger();

// What the server needs of the document: the document itself and the base
// path of every route, the first server URL's path without trailing "/".
struct APIDocument {
  std::shared_ptr<const openapi::Document> swagger;
  std::string apiPath;
};

// GetSwagger plus the base path; start-up stops when it fails.
Result<APIDocument> LoadAPIDocument();

}  // namespace halvo::api
