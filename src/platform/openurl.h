#pragma once
// Opening a web page in the user's browser.

#include <string>

namespace orv::platform {

// Hands the address to the system's opener ("open" on macOS, the desktop's handler
// elsewhere) without waiting for the browser; a failure is ignored.
void openURL(const std::string& address);

}  // namespace orv::platform
