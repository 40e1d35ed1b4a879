// What a device service answers: a status and a JSON body. The route
// adapters turn it into an HTTP answer with a JSON content type.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace halvo::device_sim {

struct Reply {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();
};

// 200 {"data": data}.
inline Reply DataReply(nlohmann::json data) { return Reply{200, nlohmann::json{{"data", std::move(data)}}}; }

// STATUS {"message": message}: the device's base response.
inline Reply MessageReply(int status, std::string message) {
  return Reply{status, nlohmann::json{{"message", std::move(message)}}};
}

}  // namespace halvo::device_sim
