// The page `ui` opens instead of the status page's address: a file that
// forwards the browser to the address with the API key in its fragment, so
// that the key is never on the command line of the opener or the browser,
// where every local user could read it for the browser's whole life.
#pragma once

#include <string>

#include "common/result.h"

namespace halvo::cli {

inline constexpr const char* kForwardingFolderName = "halvo-client-backup";
inline constexpr const char* kForwardingPageName = "status-page.html";

// The folder the page goes in: <runtimeDir>/halvo-client-backup when
// `runtimeDir` ($XDG_RUNTIME_DIR) is set, else <configFolder>/status-page.
std::string ForwardingFolder(const std::string& runtimeDir, const std::string& configFolder);

// Writes the page that forwards to `url` into `folder` (made if missing,
// then held to mode 0700 and to the user's own), replacing an older one,
// with mode 0600; returns its path. Neither the folder nor the page is
// reached through a symbolic link.
Result<std::string> WriteForwardingPage(const std::string& folder, const std::string& url);

}  // namespace halvo::cli
