// What a device's answer says, for error texts.
#pragma once

#include <string>

namespace halvo {

// The text a failed device answer becomes: the answer's message when the
// body decodes as a base response with a message, otherwise the raw body.
std::string DeviceAnswerText(const std::string& body);

// n characters from letters (and digits unless onlyLetter), seeded with the
// current time in nanoseconds at every call.
std::string RandomString(int n, bool onlyLetter);

}  // namespace halvo
