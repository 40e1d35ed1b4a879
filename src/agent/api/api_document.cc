/*
 * Turns the embedded text pieces into a parsed API document and its base path. LoadAPIDocument
 * calls GetSwagger, which parses the bytes that rawSpec keeps; each call parses again, but
 * decoding happens once per process. Failures travel up as error results.
 */
#include "agent/api/api_document.h"

#include <fmt/format.h>

#include "agent/api/openapi_route.h"
#include "common/base64.h"
#include "common/clean_path.h"
#include "common/gzip.h"

namespace halvo::api {

Result<std::string> decodeSpec(std::span<const std::string_view> pieces) {
  std::string joined;
  // Joined before decoding because a piece may end inside a four-character base64 group.
  for (auto piece : pieces) joined.append(piece);
  auto zipped = Base64Decode(joined);
  if (!zipped) return Error(fmt::format("error base64 decoding spec: {}", zipped.error().text()));
  auto bytes = GunzipBytes(*zipped);
  if (!bytes) return Error(fmt::format("error decompressing spec: {}", bytes.error().text()));
  return bytes;
}

DocumentSupplier decodeSpecCached(std::span<const std::string_view> pieces) {
  // Copies of the supplier share this result, so a returned reference stays valid while one copy
  // lives. A failure is kept too and not retried.
  auto cached = std::make_shared<const Result<std::string>>(decodeSpec(pieces));
  return [cached]() -> const Result<std::string>& { return *cached; };
}

const Result<std::string>& rawSpec() {
  static const DocumentSupplier supplier = decodeSpecCached();
  return supplier();
}

std::map<std::string, DocumentSupplier> PathToRawSpec(const std::string& pathToFile) {
  std::map<std::string, DocumentSupplier> table;
  if (pathToFile.empty()) return table;
  table.emplace(pathToFile, [] () -> const Result<std::string>& { return rawSpec(); });
  return table;
}

openapi::Loader DocumentLoader(std::map<std::string, DocumentSupplier> table) {
  openapi::Loader loader;
  loader.IsExternalRefsAllowed = true;
  loader.ReadFromURI = [table = std::move(table)](const std::string& uri) -> Result<std::string> {
    // Only the reference is cleaned, so "/a/../b" finds the key "/b", while a table key that is
    // not in clean form is never matched.
    std::string path = CleanPath(uri);
    auto it = table.find(path);
    if (it == table.end()) return Error(fmt::format("path not found: {}", path));
    return it->second();
  };
  return loader;
}

Result<std::shared_ptr<const openapi::Document>> GetSwagger() {
  openapi::Loader loader = DocumentLoader(PathToRawSpec(""));
  const auto& bytes = rawSpec();
  if (!bytes) return bytes.error();
  return loader.LoadFromData(*bytes);
}

Result<APIDocument> LoadAPIDocument() {
  auto swagger = GetSwagger();
  if (!swagger) return swagger.error();
  const auto& servers = (*swagger)->ServerURLs();
  auto base = openapi::ServerBasePath(servers.front());
  if (!base) return base.error();
  return APIDocument{*swagger, *base};
}

}  // namespace halvo::api
