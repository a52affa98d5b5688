#pragma once
// The file reply without the sockets: reading "Range" and the conditional headers, HTTP dates,
// the plan of what a file reply sends, and the open file it sends from. The TLS listener and
// the in-memory test context both carry out the same plan.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "web/context.h"

namespace orv::web {

// "Sun, 06 Nov 1994 08:49:37 GMT" for Unix seconds.
std::string formatHttpDate(std::int64_t unixSeconds);
// Any of the three date forms HTTP/1.1 accepts (IMF-fixdate, the obsolete RFC 850 form with a
// two-digit year, and asctime's); none for anything else.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
    enum class Kind {
        kWhole,          // no header, or one that cannot be read: the whole file
        kRanges,         // the satisfiable ranges, merged, in the order asked
        kUnsatisfiable,  // well formed, yet no range overlaps the file
    };
    Kind kind = Kind::kWhole;
    std::vector<ByteRange> ranges;
};

// Ranges that one "Range" value may ask for; past it the whole file is sent, as a header of
// thousands of tiny ranges only multiplies part headers and work.
inline constexpr std::size_t kMaxRanges = 100;

// Reads a "Range" value against a file of `size` bytes. Overlapping and adjacent ranges are
// merged into one, which keeps the place of the first of them asked.
RangeRequest parseRange(std::string_view header, std::uint64_t size);

enum class Precondition { kProceed, kNotModified, kFailed };

// The conditional headers against the file's modification time, the only validator (no
// entity tag is ever sent, so none can match).
Precondition evaluatePreconditions(std::string_view method, const Headers& request,
                                   std::int64_t modified);

// Whether "Range" still applies under "If-Range" (true without "If-Range").
bool rangeStillValid(const Headers& request, std::int64_t modified);

// One piece of a reply body: bytes of the file, or text made by the plan (part headers).
struct BodyPiece {
    std::string text;
    std::uint64_t first = 0;
    std::uint64_t length = 0;  // of the file; 0 for a text piece
    bool fromFile = false;
};

struct FilePlan {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> setHeaders;
    std::vector<std::string> removeHeaders;
    std::vector<BodyPiece> body;  // empty for HEAD and for replies without a body
    std::uint64_t contentLength = 0;
};

// What the reply to `method` with `request` headers sends for a file of `size` bytes last
// modified at `modified`. `contentType` is the type the handler set (the parts of a
// multipart reply carry it); `boundary` separates them.
FilePlan planFileReply(std::string_view method, const Headers& request, std::uint64_t size,
                       std::int64_t modified, std::string_view contentType, std::string_view boundary);

// A fresh random boundary for multipart replies.
std::string makeBoundary();

// A file opened for a reply; closed with the object.
class OpenedFile {
public:
    enum class Failure { kNone, kMissing, kForbidden, kOther };

    OpenedFile() = default;
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();

    // Opens a regular file for reading. Anything else (a folder, a device, a pipe) counts as
    // missing: a file reply never lists a folder or waits on a pipe.
    static OpenedFile open(const std::string& path);

    bool isOpen() const { return fd_ >= 0; }
    Failure failure() const { return failure_; }
    std::uint64_t size() const { return size_; }
    std::int64_t modified() const { return modified_; }  // Unix seconds
    // Reads up to `size` bytes at `offset`; 0 at the end of the file.
    Result<std::size_t> readAt(std::uint64_t offset, char* buf, std::size_t size) const;

private:
    int fd_ = -1;
    Failure failure_ = Failure::kMissing;
    std::uint64_t size_ = 0;
    std::int64_t modified_ = 0;
};

// How much of a file one read takes for the reply, and the buffer it reads into: doubling while
// the peer takes every piece as fast as it is written, back to the least as soon as it holds
// one back, so that a reader that keeps up gets large writes and one that stops holds only a
// small piece. A larger buffer goes back to the system when the size falls, rather than stay
// in the allocator's free lists.
class ReadAhead {
public:
    static constexpr std::size_t kLeast = 16 * 1024;
    static constexpr std::size_t kMost = 256 * 1024;

    // `headroom` bytes before each piece, for the headers that leave with it.
    explicit ReadAhead(std::size_t headroom) : headroom_(headroom) {}
    ~ReadAhead() { release(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    std::size_t size() const { return size_; }
    // The next piece's room: headroom, then size() bytes.
    char* buffer();
    // The last piece left whole (true), or the peer took only part of it (false).
    void sent(bool whole);
    // Bytes held now (for tests).
    std::size_t held() const { return room_ == 0 ? 0 : headroom_ + room_; }

private:
    void release();

    std::size_t headroom_;
    std::size_t size_ = kLeast;
    std::size_t room_ = 0;
    char* buffer_ = nullptr;
    bool mapped_ = false;
};

// The text replies of a file that cannot be sent: 404, 403 or 500.
struct FailureReply {
    int status;
    std::string body;
};
FailureReply failureReply(OpenedFile::Failure failure);
inline constexpr const char* kFailureContentType = "text/plain; charset=utf-8";

}  // namespace orv::web
