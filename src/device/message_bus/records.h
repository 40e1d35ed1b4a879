// The message bus's wire records. Keys are written in member order (which is
// ascending); optional members are left out when absent. Decoding is
// type-strict (see common/json/json.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"

namespace halvo::message_bus {

struct PropertyType {
  std::optional<std::string> Description;  // description
  std::optional<std::string> Example;      // example
  std::string Name;                        // name

  bool operator==(const PropertyType&) const = default;
};

struct EventType {
  std::string Name;                             // name
  std::vector<PropertyType> PropertyTypeList;   // propertyTypeList
  std::string SourceID;                         // sourceID

  bool operator==(const EventType&) const = default;
};

struct ActionType {
  std::string Name;                             // name
  std::vector<PropertyType> PropertyTypeList;   // propertyTypeList
  std::string SourceID;                         // sourceID

  bool operator==(const ActionType&) const = default;
};

struct Event {
  std::string Name;                               // name
  std::map<std::string, std::string> Properties;  // properties
  std::string SourceID;                           // sourceID
  std::optional<std::string> Timestamp;           // timestamp, RFC 3339
  std::optional<std::string> Uuid;                // uuid

  bool operator==(const Event&) const = default;
};

struct BaseResponse {
  std::optional<std::string> Message;  // message
  bool operator==(const BaseResponse&) const = default;
};

// Property name -> value; written with the keys in ascending order.
using PublishEventJSONRequestBody = std::map<std::string, std::string>;
using TriggerActionJSONRequestBody = std::map<std::string, std::string>;

struct SubscribeEventWSParams {
  std::optional<std::vector<std::string>> Names;  // query "names", one pair per element
};
struct SubscribeActionWSParams {
  std::optional<std::vector<std::string>> Names;  // query "names", one pair per element
};

void to_json(json::Value& j, const PropertyType& p);
void from_json(const json::Value& j, PropertyType& p);
void to_json(json::Value& j, const EventType& e);
void from_json(const json::Value& j, EventType& e);
void to_json(json::Value& j, const ActionType& a);
void from_json(const json::Value& j, ActionType& a);
void to_json(json::Value& j, const Event& e);
void from_json(const json::Value& j, Event& e);
void to_json(json::Value& j, const BaseResponse& r);
void from_json(const json::Value& j, BaseResponse& r);

}  // namespace halvo::message_bus
