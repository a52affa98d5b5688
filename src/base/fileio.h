#pragma once
// Writing to a file descriptor until every byte is out; whether a folder takes new files.

#include <cstddef>
#include <string>

#include "base/status.h"

namespace orv {

// False when the system refused bytes (a full or failing disk); what was written stays.
bool writeAll(int fd, const char* data, std::size_t size);

// Ok when a file can be created in the folder: one is made and removed again. Otherwise the
// system's reason ("Permission denied", "Not a directory", ...).
Status canCreateFileIn(const std::string& folder);

}  // namespace orv
