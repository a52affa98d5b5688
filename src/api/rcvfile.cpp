#include "base/fileio.h"
#include "api/rcvfile.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

namespace orv::api {

namespace {

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    ~FileCloser() { ::close(fd_); }

private:
    int fd_;
};


std::size_t find(const char* hay, std::size_t size, std::string_view needle, std::size_t from) {
    if (from > size || needle.size() > size - from) return kNotFound;
    const void* at = ::memmem(hay + from, size - from, needle.data(), needle.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - hay) : kNotFound;
}

// Where a search must restart after `before` bytes were searched already: a match may begin
// in their last needle-length-less-one bytes.
std::size_t resumeAt(std::size_t before, std::size_t needle) {
    return before + 1 >= needle ? before + 1 - needle : 0;
}

enum class Phase { kBoundary, kHeaders, kData };

}  // namespace

asio::awaitable<RcvOutcome> RcvFile(const std::string& boundary, web::Context& stream,
                                    const std::string& dstpath, std::int64_t totallen) {
    const int fd = ::open(dstpath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0777);
    if (fd < 0) {
        const int err = errno;
        co_return RcvOutcome{"", "open " + dstpath + ": " + ::strerror(err)};
    }
    FileCloser closer(fd);
    const RcvOutcome ok{dstpath, std::nullopt};
    const RcvOutcome failed{};
    if (boundary.empty()) co_return failed;

    // The data ends at the delimiter line: CR LF, two hyphens and the boundary. Looking for all
    // of it, not the boundary alone, keeps a boundary-like run inside the data from ending it.
    const std::string delimiter = "\r\n--" + boundary;
    std::array<char, kRcvWindowSize> window;
    std::size_t held = 0;
    std::size_t headersFrom = 0;
    std::uint64_t received = 0;
    Phase phase = Phase::kBoundary;

    // The data phase writes a full window at a time: all of it but a possible beginning of
    // the delimiter is data for sure. Bytes that are surely data also leave before a failure.
    const std::size_t keep = delimiter.size() - 1;
    auto writeSure = [&] {
        if (phase != Phase::kData || held <= keep) return true;
        const bool written = writeAll(fd, window.data(), held - keep);
        std::memmove(window.data(), window.data() + held - keep, keep);
        held = keep;
        return written;
    };

    for (;;) {
        const std::size_t room = window.size() - held;
        // Part headers that do not end within one window, or a delimiter that cannot fit.
        if (room == 0) co_return failed;
        auto got = co_await stream.readBody(window.data() + held, std::min(room, kRcvReadSize));
        if (!got.ok()) {
            (void)writeSure();
            co_return failed;
        }
        const std::size_t n = got.value();
        if (n == 0) {
            // The body ended before the delimiter after the data: what was held back stays
            // unwritten and the caller hears of the failure. Only an empty body is complete.
            if (received == 0 && totallen == 0) co_return ok;
            (void)writeSure();
            co_return failed;
        }
        const std::size_t before = held;
        held += n;
        received += n;

        std::size_t searchFrom = resumeAt(before, delimiter.size());
        if (phase == Phase::kBoundary) {
            const std::size_t at = find(window.data(), held, boundary, resumeAt(before, boundary.size()));
            if (at == kNotFound) continue;
            // Past the boundary and the line break that ends the delimiter line.
            headersFrom = at + boundary.size() + 2;
            phase = Phase::kHeaders;
        }
        if (phase == Phase::kHeaders) {
            const std::size_t from = std::max(headersFrom, resumeAt(before, kHeaderEnd.size()));
            const std::size_t at = find(window.data(), held, kHeaderEnd, from);
            if (at == kNotFound) continue;
            const std::size_t dataStart = at + kHeaderEnd.size();
            std::memmove(window.data(), window.data() + dataStart, held - dataStart);
            held -= dataStart;
            phase = Phase::kData;
            searchFrom = 0;
        }
        const std::size_t at = find(window.data(), held, delimiter, searchFrom);
        if (at != kNotFound) co_return writeAll(fd, window.data(), at) ? ok : failed;
        if (held == window.size() && !writeSure()) co_return failed;
    }
}

}  // namespace orv::api
