/*
 * Maps a method and path to an operation by comparing path segments. The constructor reduces the
 * server URLs to base paths; FindRoute strips each base that fits, scores the operations'
 * templates against the rest and keeps the best one for the method. Only the winner is matched a
 * second time, to collect its path parameters.
 */
#include "agent/api/openapi_route.h"

#include <fmt/format.h>

#include <variant>

namespace halvo::api::openapi {

namespace {

// A trailing "/" adds an empty segment: "/a/" gives "a" and "", while "/" gives one empty segment.
// The views point into `path`.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  // The leading "/" opens the first segment.
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool isTemplate(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// Number of literal segments matched, or -1 when the template does not match.
int matchTemplate(std::string_view tmpl, std::string_view path, std::map<std::string, std::string>* params) {
  auto t = splitSegments(tmpl);
  auto p = splitSegments(path);
  if (t.size() != p.size()) return -1;
  int literal = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (isTemplate(t[i])) {
      if (p[i].empty()) return -1;
      if (params) (*params)[std::string(t[i].substr(1, t[i].size() - 2))] = std::string(p[i]);
    } else if (t[i] == p[i]) {
      ++literal;
    } else {
      return -1;
    }
  }
  return literal;
}

}  // namespace

Result<std::string> ServerBasePath(const std::string& url) {
  std::string path = url;
  if (auto scheme = url.find("://"); scheme != std::string::npos) {
    auto slash = url.find('/', scheme + 3);
    path = slash == std::string::npos ? "" : url.substr(slash);
  } else if (!url.empty() && url[0] != '/') {
    return Error(fmt::format("parse server URL \"{}\": not an absolute URL or path", url));
  }
  // The query goes before the trailing slashes, so that "/v1/?x" becomes "/v1/" and then "/v1".
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.erase(q);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

RouteFinder::RouteFinder(std::shared_ptr<const Document> doc) : doc_(std::move(doc)) {
  for (const auto& url : doc_->ServerURLs()) {
    auto base = ServerBasePath(url);
    // A URL that gives an error is skipped; if no base path remains, FindRoute matches nothing.
    if (base) basePaths_.push_back(*base);
  }
}

std::variant<Route, RouteError> RouteFinder::FindRoute(const std::string& method, const std::string& path) const {
  const RouteError noMatch{RouteErrorKind::kNoMatchingOperation, "no matching operation was found"};
  if (path.empty() || path[0] != '/') return noMatch;
  const Operation* best = nullptr;
  int bestScore = -1;
  bool pathKnown = false;
  std::string bestRest;
  for (const auto& base : basePaths_) {
    if (path.compare(0, base.size(), base) != 0) continue;
    std::string rest = path.substr(base.size());
    if (rest.empty()) rest = "/";
    // The base must end at a segment border: with base "/v1", the path "/v10/x" leaves "0/x" and
    // is passed over.
    if (rest[0] != '/') continue;
    for (const auto& op : doc_->Operations()) {
      int score = matchTemplate(op.pathTemplate, rest, nullptr);
      if (score < 0) continue;
      // Set before the method is compared, so a known path with another method yields
      // kMethodNotAllowed.
      pathKnown = true;
      if (op.method != method) continue;
      // For "/users/me" the literal template scores 2 and "/users/{id}" scores 1. On equal scores
      // the first one found stays.
      if (score > bestScore) {
        best = &op;
        bestScore = score;
        bestRest = rest;
      }
    }
  }
  if (!best) {
    if (pathKnown) return RouteError{RouteErrorKind::kMethodNotAllowed, "method not allowed"};
    return noMatch;
  }
  Route route;
  route.document = doc_;
  route.operation = best;
  matchTemplate(best->pathTemplate, bestRest, &route.pathParams);
  return route;
}

}  // namespace halvo::api::openapi
