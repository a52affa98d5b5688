#pragma once
// Writing to a file descriptor until every byte is out.

#include <cstddef>

namespace orv {

// False when the system refused bytes (a full or failing disk); what was written stays.
bool writeAll(int fd, const char* data, std::size_t size);

}  // namespace orv
