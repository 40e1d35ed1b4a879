/*
 * Converts the message bus's records to and from JSON through to_json and from_json overloads
 * chosen by record type. Writing starts from a new object and leaves out optional members without
 * a value; reading first requires an object, then fills the members key by key. Event and action
 * types have the same three members, so one pair of templates serves both.
 */
#include "device/message_bus/records.h"

namespace halvo::message_bus {

using json::ReadOptional;
using json::ReadText;
using json::RequireObject;

namespace {

// An empty optional adds no key at all, rather than a null.
template <typename T>
void Put(json::Value& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// A list that is always written: absent or null reads as empty.
template <typename T>
void ReadList(const json::Value& j, const char* key, std::vector<T>& out) {
  // Reading into a new optional and then assigning replaces whatever out held, so a reused record
  // keeps no old elements.
  std::optional<std::vector<T>> v;
  ReadOptional(j, key, v);
  out = v ? std::move(*v) : std::vector<T>{};
}

template <typename Type>
void TypeToJSON(json::Value& j, const Type& t) {
  j = json::Value::object();
  j["name"] = t.Name;
  // Set before the loop so that a type without properties still writes [] instead of lacking the
  // key.
  j["propertyTypeList"] = json::Value::array();
  for (const auto& p : t.PropertyTypeList) j["propertyTypeList"].push_back(p);
  j["sourceID"] = t.SourceID;
}

template <typename Type>
void TypeFromJSON(const json::Value& j, Type& t) {
  RequireObject(j);
  ReadText(j, "name", t.Name);
  ReadList(j, "propertyTypeList", t.PropertyTypeList);
  ReadText(j, "sourceID", t.SourceID);
}

}  // namespace

void to_json(json::Value& j, const PropertyType& p) {
  j = json::Value::object();
  Put(j, "description", p.Description);
  Put(j, "example", p.Example);
  j["name"] = p.Name;
}

void from_json(const json::Value& j, PropertyType& p) {
  RequireObject(j);
  ReadOptional(j, "description", p.Description);
  ReadOptional(j, "example", p.Example);
  ReadText(j, "name", p.Name);
}

void to_json(json::Value& j, const EventType& e) { TypeToJSON(j, e); }
void from_json(const json::Value& j, EventType& e) { TypeFromJSON(j, e); }
void to_json(json::Value& j, const ActionType& a) { TypeToJSON(j, a); }
void from_json(const json::Value& j, ActionType& a) { TypeFromJSON(j, a); }

void to_json(json::Value& j, const Event& e) {
  j = json::Value::object();
  j["name"] = e.Name;
  j["properties"] = e.Properties;
  j["sourceID"] = e.SourceID;
  Put(j, "timestamp", e.Timestamp);
  Put(j, "uuid", e.Uuid);
}

void from_json(const json::Value& j, Event& e) {
  RequireObject(j);
  ReadText(j, "name", e.Name);
  // Handled as in ReadList: an absent or null map becomes an empty one, replacing earlier
  // properties.
  std::optional<std::map<std::string, std::string>> properties;
  ReadOptional(j, "properties", properties);
  e.Properties = properties ? std::move(*properties) : std::map<std::string, std::string>{};
  ReadText(j, "sourceID", e.SourceID);
  json::ReadOptionalTime(j, "timestamp", e.Timestamp);
  ReadOptional(j, "uuid", e.Uuid);
}

void to_json(json::Value& j, const BaseResponse& r) {
  j = json::Value::object();
  Put(j, "message", r.Message);
}

void from_json(const json::Value& j, BaseResponse& r) {
  RequireObject(j);
  ReadOptional(j, "message", r.Message);
}

}  // namespace halvo::message_bus
