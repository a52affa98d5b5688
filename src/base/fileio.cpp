#include "base/fileio.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace orv {

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Status canCreateFileIn(const std::string& folder) {
    std::string trial = folder + "/.orvanelkt-trial-XXXXXX";
    const int fd = ::mkstemp(trial.data());
    if (fd < 0) return Status::Error(std::error_code(errno, std::generic_category()).message());
    ::close(fd);
    ::unlink(trial.c_str());
    return Status::Ok();
}

}  // namespace orv
