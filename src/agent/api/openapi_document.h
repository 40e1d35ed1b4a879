// An OpenAPI 3.0 document, loaded from JSON, in the shape a request validator
// needs: the servers, every operation with its effective parameters, request
// body and security requirements. Schemas stay JSON nodes inside the
// document and are resolved ($ref) when a request is checked.
//
// A Document is immutable after loading; share it freely between threads.
// Pointers it hands out stay valid for the life of the Document.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace halvo::api::openapi {

using Json = nlohmann::json;

// The most {"$ref": ...} nodes followed in a row, so that a loop of them ends.
inline constexpr int kMaxRefChain = 32;

enum class ParameterLocation { kQuery, kPath, kHeader };
std::string_view LocationName(ParameterLocation in);

struct Parameter {
  std::string name;
  ParameterLocation in = ParameterLocation::kQuery;
  bool required = false;
  // Form style values of a query array arrive as repeated keys (explode) or
  // as one comma-separated value.
  bool explode = true;
  const Json* schema = nullptr;  // may be a {"$ref": ...} node
};

struct MediaType {
  std::string name;              // lower case, e.g. "application/json"
  const Json* schema = nullptr;  // may be null: any content
};

struct RequestBody {
  bool required = false;
  std::vector<MediaType> content;
};

// All schemes of one requirement must pass; any one requirement of an
// operation is enough.
struct SecurityRequirement {
  std::vector<std::pair<std::string, std::vector<std::string>>> schemes;
};

struct Operation {
  std::string method;        // upper case
  std::string pathTemplate;  // "/device/{id}"
  std::string operationId;
  std::vector<Parameter> parameters;  // path item's, overridden by the operation's
  std::optional<RequestBody> requestBody;
  // The operation's own list, else the document's; empty: no security.
  std::vector<SecurityRequirement> security;
};

class Document {
 public:
  explicit Document(Json root) : root_(std::move(root)) {}
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Json& Root() const { return root_; }
  // Server URLs in document order; "/" when the document lists none.
  const std::vector<std::string>& ServerURLs() const { return servers_; }
  const std::vector<Operation>& Operations() const { return operations_; }
  // The document's own security requirements (those of an operation that
  // names none).
  const std::vector<SecurityRequirement>& Security() const { return security_; }
  // The node a local reference ("#/components/...") names, or nullptr.
  const Json* ResolveRef(std::string_view ref) const;
  // components/securitySchemes/<name>, or nullptr.
  const Json* SecurityScheme(const std::string& name) const;

 private:
  friend class Loader;
  Json root_;
  std::vector<std::string> servers_;
  std::vector<Operation> operations_;
  std::vector<SecurityRequirement> security_;
};

// Reads the bytes of an external reference's document, by its (cleaned) path.
using ReadFromURIFunc = std::function<Result<std::string>(const std::string& uri)>;

// Loads documents. External references ("other.json#/components/...") are
// read through ReadFromURIFunc when IsExternalRefsAllowed, and copied into
// the loaded document; local references inside such a fragment are resolved
// against the main document. Schema keywords that the validator does not
// implement are a load error, so nothing in a document is silently ignored.
class Loader {
 public:
  bool IsExternalRefsAllowed = false;
  ReadFromURIFunc ReadFromURI;

  Result<std::shared_ptr<const Document>> LoadFromData(std::string_view data) const;

 private:
  Result<std::shared_ptr<const Document>> load(std::string_view data) const;
  Result<void> inlineExternalRefs(Json& node, int depth) const;
};

}  // namespace halvo::api::openapi
