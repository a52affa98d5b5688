#include "base/fileio.h"
#include "api/rcvfile.h"
#include "base/fault.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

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

// The write of one full window on the blocking pool while the next window fills, so that the
// connection's thread decrypts and the pool's thread writes at the same time. One write at a
// time, so the appends keep their order; the coroutine that waits for it runs on the
// receiver's own executor, which keeps its state apart from the receiver's. The file and the
// buffer being written are shared with the write: should the receiver end while it is under
// way, they go only when it is done.
class PendingWrite {
public:
    PendingWrite(const asio::any_io_executor& executor, int fd, std::size_t bufferSize)
        : executor_(executor), state_(std::make_shared<State>(executor, fd, bufferSize)) {}

    // The buffer that the next start() writes; free while no write is under way.
    std::vector<char>& buffer() { return state_->buffer; }

    void start(web::BlockingPool& pool, std::size_t size) {
        state_->busy = true;
        // The function object, and with it the state, lives until the write coroutine ends.
        asio::co_spawn(executor_, [state = state_, &pool, size] { return write(*state, pool, size); },
                       ReportFault{"file write"});
    }

    // Waits for the write under way; whether every write so far went through.
    asio::awaitable<bool> finish() {
        while (state_->busy) {
            boost::system::error_code ec;
            co_await state_->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return state_->ok;
    }

private:
    struct State {
        State(const asio::any_io_executor& executor, int fd, std::size_t bufferSize)
            : done(executor, asio::steady_timer::time_point::max()), closer(fd), fd(fd), buffer(bufferSize) {}
        asio::steady_timer done;
        FileCloser closer;
        int fd;
        std::vector<char> buffer;
        bool busy = false;
        bool ok = true;
    };

    static asio::awaitable<void> write(State& state, web::BlockingPool& pool, std::size_t size) {
        const int fd = state.fd;
        const char* data = state.buffer.data();
        const bool written = co_await pool.run([fd, data, size] { return writeAll(fd, data, size); });
        state.ok = state.ok && written;
        state.busy = false;
        state.done.cancel();
    }

    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

}  // namespace

asio::awaitable<RcvOutcome> RcvFile(const std::string& boundary, web::Context& stream,
                                    const std::string& dstpath, std::int64_t totallen, web::BlockingPool* pool) {
    // A link at the destination is refused: it could lead to any file of the computer.
    const int fd = ::open(dstpath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0777);
    if (fd < 0) {
        const int err = errno;
        // The text goes to the phone: the name only, never where the storage lies.
        const std::string name = dstpath.substr(dstpath.rfind('/') + 1);
        co_return RcvOutcome{"", "open " + name + ": " + ::strerror(err)};
    }
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Owns the file from here on.
    PendingWrite pending(executor, fd, pool ? kRcvWindowSize : 0);
    const RcvOutcome ok{dstpath, std::nullopt};
    const RcvOutcome failed{};
    if (boundary.empty()) co_return failed;

    // The data ends at the delimiter line: CR LF, two hyphens and the boundary. Looking for all
    // of it, not the boundary alone, keeps a boundary-like run inside the data from ending it.
    const std::string delimiter = "\r\n--" + boundary;
    std::vector<char> window(kRcvWindowSize);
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

    // With a pool, the other buffer is free once its write is done: it takes the held-back
    // tail and becomes the window, and this one goes to the disk.
    auto handOver = [&] {
        std::memcpy(pending.buffer().data(), window.data() + held - keep, keep);
        window.swap(pending.buffer());
        pending.start(*pool, held - keep);
        held = keep;
    };

    for (;;) {
        // A full window goes out, and before a wait on the peer what is surely data does too.
        if (phase == Phase::kData && held > keep && (held == window.size() || !stream.bodyAtHand())) {
            if (!co_await pending.finish()) co_return failed;
            if (pool)
                handOver();
            else if (!writeSure())
                co_return failed;
        }
        const std::size_t room = (phase == Phase::kData ? window.size() : kRcvHeadRoom) - held;
        // Part headers that do not end within the head room, or a delimiter that cannot fit.
        if (room == 0) co_return failed;
        auto got = co_await stream.readBody(window.data() + held, std::min(room, kRcvReadSize));
        // Every way out below waits for the write under way: it uses the buffers and the file.
        if (!got.ok()) {
            if (co_await pending.finish()) (void)writeSure();
            co_return failed;
        }
        const std::size_t n = got.value();
        if (n == 0) {
            // The body ended before the delimiter after the data: what was held back stays
            // unwritten and the caller hears of the failure. Only an empty body is complete.
            const bool written = co_await pending.finish();
            if (received == 0 && totallen == 0) co_return ok;
            if (written) (void)writeSure();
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
        if (at != kNotFound) {
            const bool written = co_await pending.finish();
            co_return written && writeAll(fd, window.data(), at) ? ok : failed;
        }
    }
}

}  // namespace orv::api
