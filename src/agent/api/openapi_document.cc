/*
 * Loads an OpenAPI 3.0 JSON document into a Document and refuses constructs it does not support,
 * so that they show at load time and not during a request. LoadFromData calls load and turns
 * exceptions into errors. load parses the text, replaces external references by their content,
 * moves the tree into the Document, checks references, security schemes and named schemas, and
 * then builds an Operation for each path and method. Parameters and media types point to schemas
 * inside that tree, so it must not change after the move, and the pointers hold only while the
 * Document lives.
 */
#include "agent/api/openapi_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace halvo::api::openapi {

namespace {

// Counts references found inside replaced content, not the nesting of the JSON; it ends files that
// refer to each other.
constexpr int kMaxExternalDepth = 32;
// Levels of properties, items and allOf below a checked schema: level 64 passes, level 65 fails.
// It bounds the recursion of checkSchema.
constexpr int kMaxSchemaDepth = 64;

const std::set<std::string, std::less<>> kSchemaKeywords = {
    // checked by the validator
    "$ref", "type", "format", "enum", "readOnly", "required", "properties", "items", "allOf", "default",
    // annotations without effect on validation
    "title", "description", "example", "deprecated", "externalDocs", "xml"};

const std::set<std::string, std::less<>> kTypes = {"boolean", "integer", "number", "string", "array", "object"};

// The operations of a path are stored in this order, whatever their order in the document. A path
// item's key that is not listed here, such as "summary", makes no operation.
const std::pair<const char*, const char*> kMethods[] = {
    {"get", "GET"},         {"put", "PUT"},   {"post", "POST"},   {"delete", "DELETE"},
    {"options", "OPTIONS"}, {"head", "HEAD"}, {"patch", "PATCH"}, {"trace", "TRACE"}};

bool isExtension(const std::string& key) { return key.rfind("x-", 0) == 0; }

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
  // the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Follows a chain of {"$ref": ...} nodes to the node they name.
Result<const Json*> follow(const Document& doc, const Json& node, const std::string& at) {
  const Json* cur = &node;
  // Counting steps is what ends a cycle: a node that refers to itself runs into the limit and
  // gives an error. The result points into the document's tree, or is the given node itself; a
  // node that is no object comes back as it is, for the caller to judge.
  for (int i = 0; i < kMaxRefChain; ++i) {
    if (!cur->is_object()) return cur;
    auto it = cur->find("$ref");
    if (it == cur->end()) return cur;
    if (!it->is_string()) return Error(fmt::format("{}: $ref must be a string", at));
    const Json* next = doc.ResolveRef(it->get<std::string>());
    if (!next) return Error(fmt::format("{}: unresolved reference \"{}\"", at, it->get<std::string>()));
    cur = next;
  }
  return Error(fmt::format("{}: reference chain too long", at));
}

Result<void> checkSchema(const Document& doc, const Json& s, const std::string& at, int depth);

Result<void> checkSchemaList(const Document& doc, const Json& list, const std::string& at, int depth) {
  if (!list.is_array() || list.empty()) return Error(fmt::format("{}: must be a non-empty array of schemas", at));
  for (size_t i = 0; i < list.size(); ++i) {
    if (auto r = checkSchema(doc, list[i], fmt::format("{}/{}", at, i), depth + 1); !r) return r;
  }
  return Ok();
}

Result<void> checkSchema(const Document& doc, const Json& s, const std::string& at, int depth) {
  if (depth > kMaxSchemaDepth) return Error(fmt::format("{}: schema nested too deeply", at));
  if (!s.is_object()) return Error(fmt::format("{}: a schema must be an object", at));
  for (const auto& [key, value] : s.items()) {
    if (isExtension(key)) continue;
    // A keyword outside the list fails the load, so a schema with "minLength" is refused rather
    // than accepted with that rule unchecked. This comes before the $ref branch, so keywords
    // beside a $ref must be known as well.
    if (!kSchemaKeywords.count(key)) return Error(fmt::format("{}: unsupported schema keyword \"{}\"", at, key));
  }
  if (auto it = s.find("$ref"); it != s.end()) {
    // Siblings of $ref have no effect in OpenAPI 3.0; the target is checked
    // where it is defined.
    auto target = follow(doc, s, at);
    // Only tests that the chain resolves. Stopping here also lets a schema refer to itself, such
    // as a folder whose items are folders, without endless recursion.
    if (!target) return target.error();
    return Ok();
  }
  if (auto it = s.find("type"); it != s.end()) {
    if (!it->is_string() || !kTypes.count(it->get<std::string>())) {
      return Error(fmt::format("{}: unsupported type {}", at, it->dump()));
    }
  }
  if (auto it = s.find("enum"); it != s.end() && (!it->is_array() || it->empty())) {
    return Error(fmt::format("{}: enum must be a non-empty array", at));
  }
  if (auto it = s.find("required"); it != s.end()) {
    if (!it->is_array()) return Error(fmt::format("{}: required must be an array of names", at));
    for (const auto& name : *it) {
      if (!name.is_string()) return Error(fmt::format("{}: required must be an array of names", at));
    }
  }
  if (auto it = s.find("readOnly"); it != s.end() && !it->is_boolean()) {
    return Error(fmt::format("{}: readOnly must be a boolean", at));
  }
  if (auto it = s.find("properties"); it != s.end()) {
    if (!it->is_object()) return Error(fmt::format("{}: properties must be an object", at));
    for (const auto& [name, prop] : it->items()) {
      if (auto r = checkSchema(doc, prop, at + "/properties/" + name, depth + 1); !r) return r;
    }
  }
  // checkParameterSchema reads the items of an array type directly, so an array without them is
  // refused here. Items are checked when present, whatever the type.
  if (auto it = s.find("items"); it != s.end()) {
    if (auto r = checkSchema(doc, *it, at + "/items", depth + 1); !r) return r;
  } else if (s.value("type", "") == "array") {
    return Error(fmt::format("{}: an array schema needs items", at));
  }
  if (auto it = s.find("allOf"); it != s.end()) {
    // depth goes on unchanged because checkSchemaList adds the level itself.
    if (auto r = checkSchemaList(doc, *it, at + "/allOf", depth); !r) return r;
  }
  return Ok();
}

// Parameters carry scalars or arrays of scalars: that is what the
// string-to-value conversion of parameters can produce.
Result<void> checkParameterSchema(const Document& doc, const Json& schema, const std::string& at) {
  if (auto r = checkSchema(doc, schema, at, 0); !r) return r;
  // checkSchema stops at a $ref, so the type has to be read from the node at the end of the chain.
  // A schema without a type passes. An array's items are followed in the same way, so a reference
  // to an object schema is refused there too.
  auto target = follow(doc, schema, at);
  if (!target) return target.error();
  std::string type = (*target)->value("type", "");
  if (type == "object") return Error(fmt::format("{}: object parameters are not supported", at));
  if (type == "array") {
    auto items = follow(doc, (*target)->at("items"), at + "/items");
    if (!items) return items.error();
    std::string itemType = (*items)->value("type", "");
    if (itemType == "object" || itemType == "array") {
      return Error(fmt::format("{}: arrays of {} parameters are not supported", at, itemType));
    }
  }
  return Ok();
}

Result<Parameter> loadParameter(const Document& doc, const Json& node, const std::string& at) {
  auto resolved = follow(doc, node, at);
  if (!resolved) return resolved.error();
  const Json& p = **resolved;
  if (!p.is_object() || !p.contains("name") || !p["name"].is_string() || !p.contains("in") || !p["in"].is_string()) {
    return Error(fmt::format("{}: a parameter needs a name and an \"in\"", at));
  }
  Parameter out;
  out.name = p["name"].get<std::string>();
  std::string in = p["in"].get<std::string>();
  std::string wantStyle;
  if (in == "query") {
    out.in = ParameterLocation::kQuery;
    wantStyle = "form";
  } else if (in == "path") {
    out.in = ParameterLocation::kPath;
    wantStyle = "simple";
  } else if (in == "header") {
    out.in = ParameterLocation::kHeader;
    wantStyle = "simple";
  } else {
    return Error(fmt::format("{}: parameters in {} are not supported", at, in));
  }
  if (p.contains("content")) return Error(fmt::format("{}: parameters with content are not supported", at));
  // Only the default style of each place is accepted, form for query and simple for path and
  // header; a document may name it but cannot change it.
  if (p.contains("style") && p["style"] != wantStyle) {
    return Error(fmt::format("{}: style {} is not supported for parameters in {}", at, p["style"].dump(), in));
  }
  out.required = p.value("required", false);
  // The default depends on the style: without "explode" a query parameter gets true, a path or
  // header parameter false.
  out.explode = p.value("explode", wantStyle == "form");
  if (out.in == ParameterLocation::kPath && !out.required) {
    return Error(fmt::format("{}: path parameter \"{}\" must be required", at, out.name));
  }
  auto schema = p.find("schema");
  if (schema == p.end()) return Error(fmt::format("{}: parameter \"{}\" has no schema", at, out.name));
  if (auto r = checkParameterSchema(doc, *schema, at + "/schema"); !r) return r.error();
  // Points into the document's tree and may still be a $ref node, as the schema is kept
  // unresolved.
  out.schema = &*schema;
  return out;
}

Result<void> addParameters(const Document& doc, const Json& owner, const std::string& at, std::vector<Parameter>& params) {
  auto list = owner.find("parameters");
  if (list == owner.end()) return Ok();
  if (!list->is_array()) return Error(fmt::format("{}/parameters: must be an array", at));
  for (size_t i = 0; i < list->size(); ++i) {
    auto p = loadParameter(doc, (*list)[i], fmt::format("{}/parameters/{}", at, i));
    if (!p) return p.error();
    // Name and place together identify a parameter. load calls this for the path item and then for
    // the operation, so an operation's "limit" in query replaces the path item's at its position,
    // while an "id" in path and an "id" in header both stay. Within one list the later duplicate
    // wins.
    auto same = std::find_if(params.begin(), params.end(), [&](const Parameter& q) { return q.name == p->name && q.in == p->in; });
    if (same != params.end()) {
      *same = std::move(*p);
    } else {
      params.push_back(std::move(*p));
    }
  }
  return Ok();
}

Result<std::vector<MediaType>> loadContent(const Document& doc, const Json& content, const std::string& at) {
  if (!content.is_object() || content.empty()) return Error(fmt::format("{}: content must be a non-empty object", at));
  std::vector<MediaType> out;
  for (const auto& [name, media] : content.items()) {
    MediaType m;
    // Media type names are case-insensitive, so they are kept in lower case; the location in error
    // texts keeps the document's spelling.
    m.name = lower(name);
    if (auto s = media.find("schema"); s != media.end()) {
      if (auto r = checkSchema(doc, *s, at + "/" + name + "/schema", 0); !r) return r.error();
      m.schema = &*s;
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::optional<RequestBody>> loadRequestBody(const Document& doc, const Json& op, const std::string& at) {
  auto node = op.find("requestBody");
  // An empty optional means that the operation declares no body, as opposed to an error.
  if (node == op.end()) return std::optional<RequestBody>();
  auto resolved = follow(doc, *node, at + "/requestBody");
  if (!resolved) return resolved.error();
  const Json& b = **resolved;
  if (!b.is_object() || !b.contains("content")) return Error(fmt::format("{}/requestBody: needs content", at));
  RequestBody body;
  body.required = b.value("required", false);
  auto content = loadContent(doc, b["content"], at + "/requestBody/content");
  if (!content) return content.error();
  body.content = std::move(*content);
  return std::optional<RequestBody>(std::move(body));
}

Result<void> checkResponses(const Document& doc, const Json& op, const std::string& at) {
  auto responses = op.find("responses");
  if (responses == op.end()) return Ok();
  if (!responses->is_object()) return Error(fmt::format("{}/responses: must be an object", at));
  for (const auto& [code, node] : responses->items()) {
    auto resolved = follow(doc, node, at + "/responses/" + code);
    if (!resolved) return resolved.error();
    if (auto content = (*resolved)->find("content"); content != (*resolved)->end()) {
      // The loaded content is dropped: it is built only for the checks on the way, so a bad
      // response schema fails the load. A response without content passes.
      auto r = loadContent(doc, *content, at + "/responses/" + code + "/content");
      if (!r) return r.error();
    }
  }
  return Ok();
}

Result<std::vector<SecurityRequirement>> loadSecurity(const Document& doc, const Json& list, const std::string& at) {
  if (!list.is_array()) return Error(fmt::format("{}: must be an array", at));
  std::vector<SecurityRequirement> out;
  for (const auto& req : list) {
    if (!req.is_object()) return Error(fmt::format("{}: a security requirement must be an object", at));
    // An empty object gives a requirement without schemes, and an empty list gives no requirements
    // at all; both are kept as they are, and the second lets an operation lift the document's own
    // security.
    SecurityRequirement r;
    for (const auto& [name, scopes] : req.items()) {
      if (!doc.SecurityScheme(name)) return Error(fmt::format("{}: unknown security scheme \"{}\"", at, name));
      if (!scopes.is_array()) return Error(fmt::format("{}: scopes of \"{}\" must be an array", at, name));
      std::vector<std::string> names;
      for (const auto& s : scopes) {
        if (!s.is_string()) return Error(fmt::format("{}: scopes of \"{}\" must be texts", at, name));
        names.push_back(s.get<std::string>());
      }
      r.schemes.emplace_back(name, std::move(names));
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<void> checkSecuritySchemes(const Json& root) {
  const Json* schemes = nullptr;
  if (auto c = root.find("components"); c != root.end()) {
    if (auto s = c->find("securitySchemes"); s != c->end()) schemes = &*s;
  }
  if (!schemes) return Ok();
  for (const auto& [name, scheme] : schemes->items()) {
    // value throws when the scheme is not an object; LoadFromData turns that into an error.
    std::string type = scheme.value("type", "");
    if (type != "apiKey" && type != "http") {
      return Error(fmt::format("security scheme \"{}\": type \"{}\" is not supported", name, type));
    }
    if (type == "apiKey") {
      std::string in = scheme.value("in", "");
      if ((in != "header" && in != "query") || !scheme.contains("name")) {
        return Error(fmt::format("security scheme \"{}\": an apiKey needs a name in header or query", name));
      }
    }
  }
  return Ok();
}

Result<void> checkRefs(const Document& doc, const Json& node, const std::string& at) {
  if (node.is_object()) {
    // The walk covers the whole tree, so a dangling reference is found even where no later check
    // reads. A "$ref" whose value is no string, such as a property of that name, is walked like
    // other members. References are resolved but not entered, so cycles cannot keep the walk
    // going.
    if (auto it = node.find("$ref"); it != node.end() && it->is_string()) {
      if (!doc.ResolveRef(it->get<std::string>())) {
        return Error(fmt::format("{}: unresolved reference \"{}\"", at.empty() ? "/" : at, it->get<std::string>()));
      }
    }
    for (const auto& [key, child] : node.items()) {
      if (auto r = checkRefs(doc, child, at + "/" + key); !r) return r;
    }
  } else if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) {
      if (auto r = checkRefs(doc, node[i], fmt::format("{}/{}", at, i)); !r) return r;
    }
  }
  return Ok();
}

Result<const Json*> resolvePointer(const Json& root, std::string_view fragment) {
  // An empty fragment, as in "#", names the whole document. Otherwise the text must be a JSON
  // pointer such as "/components/schemas/Folder"; json_pointer throws when the leading slash is
  // missing. The result points into root and is valid no longer than it.
  if (fragment.empty()) return &root;
  try {
    Json::json_pointer ptr{std::string(fragment)};
    if (!root.contains(ptr)) return Error(fmt::format("\"#{}\" does not exist", fragment));
    return &root.at(ptr);
  } catch (const std::exception& e) {
    return Error(fmt::format("bad reference \"#{}\": {}", fragment, e.what()));
  }
}

}  // namespace

std::string_view LocationName(ParameterLocation in) {
  switch (in) {
    case ParameterLocation::kQuery: return "query";
    case ParameterLocation::kPath: return "path";
    case ParameterLocation::kHeader: return "header";
  }
  return "";
}

const Json* Document::ResolveRef(std::string_view ref) const {
  // Only references within the document are resolved here; external ones have been replaced before
  // the Document is made. Empty text gives null too, which is how checkRefs reports an empty
  // "$ref" that inlineExternalRefs leaves alone.
  if (ref.empty() || ref[0] != '#') return nullptr;
  auto r = resolvePointer(root_, ref.substr(1));
  return r ? *r : nullptr;
}

const Json* Document::SecurityScheme(const std::string& name) const {
  auto c = root_.find("components");
  if (c == root_.end() || !c->is_object()) return nullptr;
  auto s = c->find("securitySchemes");
  if (s == c->end() || !s->is_object()) return nullptr;
  auto it = s->find(name);
  return it == s->end() ? nullptr : &*it;
}

Result<void> Loader::inlineExternalRefs(Json& node, int depth) const {
  if (depth > kMaxExternalDepth) return Error("too many nested external references");
  if (node.is_object()) {
    auto it = node.find("$ref");
    if (it != node.end() && it->is_string() && !it->get<std::string>().empty() && it->get<std::string>()[0] != '#') {
      std::string ref = it->get<std::string>();
      if (!IsExternalRefsAllowed) return Error(fmt::format("external reference \"{}\" is not allowed", ref));
      if (!ReadFromURI) return Error(fmt::format("external reference \"{}\": no reader", ref));
      size_t hash = ref.find('#');
      std::string file = ref.substr(0, hash);
      std::string fragment = hash == std::string::npos ? "" : ref.substr(hash + 1);
      auto bytes = ReadFromURI(file);
      if (!bytes) return bytes.error();
      Json external;
      try {
        external = Json::parse(*bytes);
      } catch (const std::exception& e) {
        return Error(fmt::format("external reference \"{}\": {}", ref, e.what()));
      }
      auto target = resolvePointer(external, fragment);
      if (!target) return target.error().Wrap(fmt::format("external reference \"{}\"", ref));
      // external lives only in this call, so the target is copied out before it takes the place of
      // node. The whole node is replaced, with any siblings of its $ref.
      Json copy = **target;
      node = std::move(copy);
      // The inserted content may hold external references of its own, or be one, so the same node
      // is gone over again one level deeper. Plain children below keep the depth, so many
      // references side by side do not add up.
      return inlineExternalRefs(node, depth + 1);
    }
    for (auto& [key, child] : node.items()) {
      if (auto r = inlineExternalRefs(child, depth); !r) return r;
    }
  } else if (node.is_array()) {
    for (auto& child : node) {
      if (auto r = inlineExternalRefs(child, depth); !r) return r;
    }
  }
  return Ok();
}

Result<std::shared_ptr<const Document>> Loader::LoadFromData(std::string_view data) const {
  // A member of an unexpected JSON type makes nlohmann throw; that is a
  // malformed document like any other.
  try {
    return load(data);
  } catch (const std::exception& e) {
    return Error(fmt::format("API document: {}", e.what()));
  }
}

Result<std::shared_ptr<const Document>> Loader::load(std::string_view data) const {
  Json root;
  try {
    root = Json::parse(data);
  } catch (const std::exception& e) {
    return Error(fmt::format("parse API document: {}", e.what()));
  }
  if (!root.is_object()) return Error("API document: not a JSON object");
  std::string version = root.value("openapi", "");
  // The trailing dot matters: "3.0.3" passes, "3.1.0" and a bare "3.0" do not.
  if (version.rfind("3.0.", 0) != 0) return Error(fmt::format("API document: unsupported openapi version \"{}\"", version));
  if (!root.contains("paths") || !root["paths"].is_object()) return Error("API document: no paths");
  // Must come before the Document is made: it rewrites nodes, and later steps store pointers into
  // the tree.
  if (auto r = inlineExternalRefs(root, 0); !r) return r.error();

  auto doc = std::make_shared<Document>(std::move(root));
  const Json& r = doc->root_;
  if (auto ok = checkRefs(*doc, r, ""); !ok) return ok.error();
  if (auto ok = checkSecuritySchemes(r); !ok) return ok.error();
  if (auto c = r.find("components"); c != r.end()) {
    if (auto schemas = c->find("schemas"); schemas != c->end()) {
      for (const auto& [name, s] : schemas->items()) {
        // checkSchema does not enter references, so the named schemas are checked here one by one,
        // used or not.
        if (auto ok = checkSchema(*doc, s, "/components/schemas/" + name, 0); !ok) return ok.error();
      }
    }
  }

  if (auto servers = r.find("servers"); servers != r.end()) {
    if (!servers->is_array()) return Error("API document: servers must be an array");
    for (const auto& s : *servers) {
      std::string url = s.value("url", "");
      if (url.find('{') != std::string::npos) return Error(fmt::format("server \"{}\": variables are not supported", url));
      doc->servers_.push_back(url);
    }
  }
  // OpenAPI's default server, used for a missing list and for an empty one.
  if (doc->servers_.empty()) doc->servers_.push_back("/");

  std::vector<SecurityRequirement> topSecurity;
  if (auto sec = r.find("security"); sec != r.end()) {
    auto loaded = loadSecurity(*doc, *sec, "/security");
    if (!loaded) return loaded.error();
    topSecurity = std::move(*loaded);
  }
  doc->security_ = topSecurity;

  std::set<std::string> operationIds;
  for (const auto& [path, item] : r["paths"].items()) {
    std::string at = "/paths/" + path;
    if (path.empty() || path[0] != '/') return Error(fmt::format("{}: a path must start with \"/\"", at));
    if (!item.is_object()) return Error(fmt::format("{}: must be an object", at));
    if (item.contains("$ref")) return Error(fmt::format("{}: path item references are not supported", at));
    std::vector<Parameter> common;
    // Loaded once per path and copied into each of its operations, where the operation's own
    // parameters may replace them.
    if (auto ok = addParameters(*doc, item, at, common); !ok) return ok.error();
    for (const auto& [key, method] : kMethods) {
      auto opNode = item.find(key);
      if (opNode == item.end()) continue;
      std::string opAt = at + "/" + key;
      Operation op;
      op.method = method;
      op.pathTemplate = path;
      op.operationId = opNode->value("operationId", "");
      // The set spans all paths, so an id may occur once in the whole document; operations without
      // an id are exempt.
      if (!op.operationId.empty() && !operationIds.insert(op.operationId).second) {
        return Error(fmt::format("{}: duplicate operationId \"{}\"", opAt, op.operationId));
      }
      op.parameters = common;
      if (auto ok = addParameters(*doc, *opNode, opAt, op.parameters); !ok) return ok.error();
      for (const auto& p : op.parameters) {
        // Tests the path item's common parameters as well as the operation's: a path parameter
        // "id" needs "{id}" in the template, as in "/folders/{id}".
        if (p.in == ParameterLocation::kPath && path.find("{" + p.name + "}") == std::string::npos) {
          return Error(fmt::format("{}: path parameter \"{}\" is not in the path", opAt, p.name));
        }
      }
      auto body = loadRequestBody(*doc, *opNode, opAt);
      if (!body) return body.error();
      op.requestBody = std::move(*body);
      if (auto ok = checkResponses(*doc, *opNode, opAt); !ok) return ok.error();
      // A "security" member replaces the document's requirements rather than adding to them, so an
      // empty list leaves the operation with none.
      if (auto sec = opNode->find("security"); sec != opNode->end()) {
        auto loaded = loadSecurity(*doc, *sec, opAt + "/security");
        if (!loaded) return loaded.error();
        op.security = std::move(*loaded);
      } else {
        op.security = topSecurity;
      }
      doc->operations_.push_back(std::move(op));
    }
  }
  return std::shared_ptr<const Document>(std::move(doc));
}

}  // namespace halvo::api::openapi
