// How a command judges the agent's answer.
#pragma once

#include <string>

#include "common/result.h"

namespace halvo::cli {

// The error of an answer whose status is not 200: "%s - %s" with the status
// text ("400 Bad Request") and the `message` of the body when the body is a
// JSON object that has one, else the raw body.
Error FailedAnswer(const std::string& status, const std::string& body);

}  // namespace halvo::cli
