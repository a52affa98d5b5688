/*
 * Decides how a file is answered over HTTP and provides the file access and buffers for sending
 * it. OpenedFile yields the size and modification time; planFileReply weighs them against the
 * request's conditions and ranges and returns status, header changes and a list of body pieces,
 * without touching the file. A piece is either literal text or a stretch of the file, to be
 * fetched through readAt. Conditions come before ranges, and times are compared in whole seconds.
 * ReadAhead supplies a buffer whose size follows how the sending goes.
 */
#include "web/filereply.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <limits>
#include <new>
#include <numeric>
#include <random>

namespace orv::web {
namespace {

// Indexed by tm_wday, so Sunday must stay first.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
// Indexed from 0 as in tm_mon; the parsers add 1 to get the calendar month.
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Handles ASCII only, so header comparisons do not depend on the process's locale.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameTextNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Reads a date text field by field; every step fails once one has failed.
class DateReader {
public:
    // Holds only a view, so the text must outlive the reader. Callers can run through a whole
    // format without checks and ask done() once at the end.
    explicit DateReader(std::string_view text) : text_(text) {}

    // On a text shorter than s, substr gives what is left, which then differs from s; running out
    // of input is an ordinary failure.
    bool literal(std::string_view s) {
        if (!ok_ || text_.substr(0, s.size()) != s) return ok_ = false;
        text_.remove_prefix(s.size());
        return true;
    }
    // Exactly `width` digits; with `spacePadded`, a leading blank may stand for a zero.
    int digits(std::size_t width, bool spacePadded = false) {
        if (!ok_ || text_.size() < width) return fail();
        int v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            char c = text_[i];
            // Only the first place may be blank: with width 2, " 6" gives 6, while "6 " fails.
            if (i == 0 && spacePadded && c == ' ') continue;
            if (!isDigit(c)) return fail();
            v = v * 10 + (c - '0');
        }
        text_.remove_prefix(width);
        return v;
    }
    // One of `names`, ignoring case; its index.
    template <std::size_t N>
    int name(const char* const (&names)[N]) {
        if (!ok_) return fail();
        for (std::size_t i = 0; i < N; ++i) {
            std::string_view n = names[i];
            if (text_.size() >= n.size() && sameTextNoCase(text_.substr(0, n.size()), n)) {
                text_.remove_prefix(n.size());
                return static_cast<int>(i);
            }
        }
        return fail();
    }
    // Leftover text counts as failure too, so a format matches only if it accounts for the whole
    // text.
    bool done() const { return ok_ && text_.empty(); }

private:
    // The 0 only fills the place of a value; callers cannot tell it from a real zero and must rely
    // on done().
    int fail() {
        ok_ = false;
        return 0;
    }
    std::string_view text_;
    bool ok_ = true;
};

// The fields come from digits() and so are never negative, which is why only upper bounds are
// tested for the clock. A leap second (60) is refused.
std::optional<std::int64_t> unixTime(int year, int month, int day, int hour, int minute, int second) {
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    // ok() rejects dates that do not exist, such as 30 February, before they are turned into a day
    // count.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const auto days = sys_days(ymd).time_since_epoch().count();
    // 6 Nov 1994 08:49:37 is day 9075 since 1970: 9075 * 86400 + 31777 = 784111777.
    return static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

// May return a time even though the reader has failed, since failed fields read as 0. The caller
// has to check done() as well as the result.
std::optional<std::int64_t> readClock(DateReader& r, int year, int month, int day) {
    int hour = r.digits(2);
    r.literal(":");
    int minute = r.digits(2);
    r.literal(":");
    int second = r.digits(2);
    return unixTime(year, month, day, hour, minute, second);
}

// Decimal digits only; a value beyond 64 bits is held at the largest one.
std::optional<std::uint64_t> readCount(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!isDigit(c)) return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. Once v is at the maximum the test holds for each
        // further digit, so it stays there, while the loop still rejects a later non-digit. Twenty
        // nines give the maximum.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            v = std::numeric_limits<std::uint64_t>::max();
        else
            v = v * 10 + d;
    }
    return v;
}

// Headers whose value is a list of entity tags: "*" matches any current file, no tag can match.
enum class TagTest { kAbsent, kAny, kTags };
// A header holding nothing but blanks and commas counts as absent, so the date header it would
// override is consulted after all. A "*" item outweighs tags beside it.
TagTest tagTest(const Headers& request, std::string_view name) {
    if (!request.has(name)) return TagTest::kAbsent;
    bool any = false, some = false;
    for (const auto& value : request.values(name)) {
        std::string_view rest = value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view item = trimBlanks(rest.substr(0, comma));
            if (item == "*") any = true;
            if (!item.empty()) some = true;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    if (!some) return TagTest::kAbsent;
    return any ? TagTest::kAny : TagTest::kTags;
}

// Only these methods can get a 304 or a partial reply; others fail the condition or ignore the
// range.
bool readsState(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Overlapping and adjacent ranges become one, so that no byte goes out twice. Each range
// left takes the place of the first-asked range that it covers.
std::vector<ByteRange> coalesce(std::vector<ByteRange> ranges) {
    std::vector<std::size_t> byStart(ranges.size());
    // Sorts indexes instead of the ranges, because the original position is needed to restore the
    // asked order afterwards.
    std::iota(byStart.begin(), byStart.end(), std::size_t{0});
    std::sort(byStart.begin(), byStart.end(),
              [&](std::size_t a, std::size_t b) { return ranges[a].first < ranges[b].first; });
    struct Group {
        ByteRange range;
        std::size_t place;
    };
    // Asked as {50,10}, {0,10}, {10,5} (first, length), the sorted pass merges the last two into
    // {0,15} with place 1, and {50,10} keeps place 0. The result is {50,10}, {0,15}.
    std::vector<Group> groups;
    for (std::size_t i : byStart) {
        const ByteRange& r = ranges[i];
        if (!groups.empty()) {
            Group& g = groups.back();
            const std::uint64_t end = g.range.first + g.range.length;
            // With <=, a range that starts right where the group ends joins it too. The sums
            // cannot overflow, as parseRange has cut the ranges to the file's size.
            if (r.first <= end) {
                // The maximum matters when r lies wholly inside the group, which must not shrink.
                g.range.length = std::max(end, r.first + r.length) - g.range.first;
                g.place = std::min(g.place, i);
                continue;
            }
        }
        groups.push_back({r, i});
    }
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.place < b.place; });
    std::vector<ByteRange> out;
    out.reserve(groups.size());
    for (const Group& g : groups) out.push_back(g.range);
    return out;
}

// The header names the last byte, not the one after it: {0,500} of 1234 gives "bytes 0-499/1234".
// The length must be at least 1, or the subtraction would go below the start.
std::string contentRange(const ByteRange& r, std::uint64_t size) {
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.first + r.length - 1) + "/" +
           std::to_string(size);
}

}  // namespace

// Uses the fixed English names rather than strftime, whose names follow the locale. 0 gives "Thu,
// 01 Jan 1970 00:00:00 GMT".
std::string formatHttpDate(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[tm.tm_wday], tm.tm_mday,
                  kMonthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// Tries three formats in turn, each with a new reader from the start of the text. The day's name
// must be a valid one but is not compared with the date.
std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    {  // Sun, 06 Nov 1994 08:49:37 GMT
        DateReader r(text);
        r.name(kDayNames);
        r.literal(", ");
        int day = r.digits(2);
        r.literal(" ");
        int month = r.name(kMonthNames) + 1;
        r.literal(" ");
        int year = r.digits(4);
        r.literal(" ");
        auto t = readClock(r, year, month, day);
        r.literal(" GMT");
        // Both tests are needed: done() covers the form of the text, t the existence of the date
        // and time.
        if (r.done() && t) return t;
    }
    {  // Sunday, 06-Nov-94 08:49:37 GMT
        DateReader r(text);
        r.name(kLongDayNames);
        r.literal(", ");
        int day = r.digits(2);
        r.literal("-");
        int month = r.name(kMonthNames) + 1;
        r.literal("-");
        int year = r.digits(2);
        // Two-digit years from 69 on belong to the 1900s: 94 is 1994, 69 is 1969, 68 is 2068.
        year += year >= 69 ? 1900 : 2000;
        r.literal(" ");
        auto t = readClock(r, year, month, day);
        r.literal(" GMT");
        if (r.done() && t) return t;
    }
    {  // Sun Nov  6 08:49:37 1994
        DateReader r(text);
        r.name(kDayNames);
        r.literal(" ");
        int month = r.name(kMonthNames) + 1;
        r.literal(" ");
        // This format pads the day with a blank, as in "Nov  6": one blank is the separator, the
        // other part of the day field.
        int day = r.digits(2, true);
        r.literal(" ");
        int hour = r.digits(2);
        r.literal(":");
        int minute = r.digits(2);
        r.literal(":");
        int second = r.digits(2);
        r.literal(" ");
        int year = r.digits(4);
        auto t = unixTime(year, month, day, hour, minute, second);
        if (r.done() && t) return t;
    }
    return std::nullopt;
}

// A header that is malformed, in another unit or too long a list is ignored, and the whole file is
// the answer. Only well-formed ranges that all miss the file give kUnsatisfiable.
RangeRequest parseRange(std::string_view header, std::uint64_t size) {
    RangeRequest whole;
    header = trimBlanks(header);
    const std::size_t eq = header.find('=');
    if (eq == std::string_view::npos || !sameTextNoCase(trimBlanks(header.substr(0, eq)), "bytes")) return whole;
    std::string_view rest = header.substr(eq + 1);
    RangeRequest out;
    bool noOverlap = false;
    std::size_t asked = 0;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view spec = trimBlanks(rest.substr(0, comma));
        if (!spec.empty()) {
            // Empty items between commas do not count towards the limit. Exceeding it drops the
            // ranges already gathered as well.
            if (++asked > kMaxRanges) return whole;
            const std::size_t dash = spec.find('-');
            if (dash == std::string_view::npos) return whole;
            const std::string_view startText = trimBlanks(spec.substr(0, dash));
            const std::string_view endText = trimBlanks(spec.substr(dash + 1));
            if (startText.empty()) {
                // The last n bytes.
                auto n = readCount(endText);
                if (!n) return whole;
                // "-0" asks for no bytes, and an empty file has none to give. Both are well
                // formed, so they count as missing the file, not as a malformed header.
                if (*n == 0 || size == 0) {
                    noOverlap = true;
                } else {
                    // A suffix longer than the file means all of it: "-500" of 200 bytes gives
                    // {0,200}.
                    const std::uint64_t len = std::min(*n, size);
                    out.ranges.push_back({size - len, len});
                }
            } else {
                auto first = readCount(startText);
                if (!first) return whole;
                std::optional<std::uint64_t> last;
                if (!endText.empty()) {
                    last = readCount(endText);
                    // A reversed range such as "5-3" is a syntax error that discards the whole
                    // header, including valid ranges beside it.
                    if (!last || *last < *first) return whole;
                }
                if (*first >= size) {
                    noOverlap = true;
                } else {
                    // Here *first < size, so size is at least 1 and size - 1 cannot wrap. The end
                    // is inclusive: "0-499" of 1234 bytes gives {0,500}, and "1000-" gives
                    // {1000,234}.
                    const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
                    out.ranges.push_back({*first, end - *first + 1});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    // Ranges that miss are dropped as long as another one hits: "0-9,200-300" of 100 bytes gives
    // just {0,10}. If there was no range at all, as in "bytes=", the whole file is sent.
    if (out.ranges.empty()) {
        if (noOverlap) out.kind = RangeRequest::Kind::kUnsatisfiable;
        return noOverlap ? out : whole;
    }
    out.ranges = coalesce(std::move(out.ranges));
    out.kind = RangeRequest::Kind::kRanges;
    return out;
}

Precondition evaluatePreconditions(std::string_view method, const Headers& request, std::int64_t modified) {
    // If-Match first; without it, If-Unmodified-Since.
    switch (tagTest(request, "If-Match")) {
        case TagTest::kTags:
            // No entity tag is ever sent for a file, so a listed one cannot match and the
            // condition fails.
            return Precondition::kFailed;
        case TagTest::kAny:
            // "*" asks only that the file exists, which it does here. If-Unmodified-Since is then
            // not looked at.
            break;
        case TagTest::kAbsent:
            if (request.has("If-Unmodified-Since")) {
                auto since = parseHttpDate(trimBlanks(request.get("If-Unmodified-Since")));
                // A date that cannot be parsed is ignored. A file changed in the very second named
                // still passes.
                if (since && modified > *since) return Precondition::kFailed;
            }
    }
    // If-None-Match; without it, If-Modified-Since.
    switch (tagTest(request, "If-None-Match")) {
        case TagTest::kAny:
            // The client wants a reply only if no file exists. For a read that means its copy will
            // do; for other methods it is a refusal.
            return readsState(method) ? Precondition::kNotModified : Precondition::kFailed;
        case TagTest::kTags:
            // None of the tags matches, so the reply goes ahead, and If-Modified-Since is not
            // consulted even if it would have given a 304.
            break;
        case TagTest::kAbsent:
            if (readsState(method) && request.has("If-Modified-Since")) {
                auto since = parseHttpDate(trimBlanks(request.get("If-Modified-Since")));
                if (since && modified <= *since) return Precondition::kNotModified;
            }
    }
    return Precondition::kProceed;
}

bool rangeStillValid(const Headers& request, std::int64_t modified) {
    // get() returns a temporary, and trimBlanks only a view into it; the copy into a string
    // outlives this statement.
    const std::string value(trimBlanks(request.get("If-Range")));
    if (value.empty()) return true;
    // An entity tag never matches: none is ever sent.
    if (value.front() == '"' || value.rfind("W/", 0) == 0) return false;
    auto date = parseHttpDate(value);
    // Equality, not "no later than": the client holds part of exactly one state of the file, and a
    // piece of another must not be joined to it. An unreadable date also means the whole file.
    return date && *date == modified;
}

// The boundary is used only when more than one range remains. Headers in the plan are to be set
// over those the handler gave, and removeHeaders to be taken away.
FilePlan planFileReply(std::string_view method, const Headers& request, std::uint64_t size,
                       std::int64_t modified, std::string_view contentType, std::string_view boundary) {
    FilePlan plan;
    plan.setHeaders.emplace_back("Last-Modified", formatHttpDate(modified));
    // For HEAD the status, headers and length come out as for GET, and only the body pieces are
    // left out.
    const bool sendBody = method != "HEAD";

    switch (evaluatePreconditions(method, request, modified)) {
        case Precondition::kNotModified:
            plan.status = 304;
            // A 304 describes no body, so headers about one that a handler may have set before
            // have to go.
            plan.removeHeaders = {"Content-Type", "Content-Length", "Content-Encoding"};
            return plan;
        case Precondition::kFailed:
            plan.status = 412;
            return plan;
        case Precondition::kProceed:
            break;
    }

    RangeRequest ranges;
    const std::string rangeHeader = request.get("Range");
    // If the range is skipped here, ranges keeps its default kind, which leads to the plain 200
    // below.
    if (!rangeHeader.empty() && readsState(method) && rangeStillValid(request, modified))
        ranges = parseRange(rangeHeader, size);

    switch (ranges.kind) {
        case RangeRequest::Kind::kUnsatisfiable: {
            plan.status = 416;
            plan.setHeaders.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            plan.setHeaders.emplace_back("Content-Type", kFailureContentType);
            std::string text = "invalid range: failed to overlap";
            // Taken before the text is moved into the body piece, and also for HEAD, which sends
            // no piece.
            plan.contentLength = text.size();
            if (sendBody) plan.body.push_back({std::move(text), 0, 0, false});
            return plan;
        }
        case RangeRequest::Kind::kWhole:
            plan.status = 200;
            plan.contentLength = size;
            // An empty file gets no piece, so the sender is not asked to read zero bytes.
            if (sendBody && size > 0) plan.body.push_back({"", 0, size, true});
            break;
        case RangeRequest::Kind::kRanges:
            plan.status = 206;
            // Counted after merging: "0-9,10-19" has become one range of 20 bytes and gets a plain
            // 206 rather than a multipart one.
            if (ranges.ranges.size() == 1) {
                const ByteRange& r = ranges.ranges.front();
                plan.setHeaders.emplace_back("Content-Range", contentRange(r, size));
                plan.contentLength = r.length;
                if (sendBody) plan.body.push_back({"", r.first, r.length, true});
            } else {
                // Replaces the file's own type for the reply as a whole; that type moves into the
                // head of each part below.
                plan.setHeaders.emplace_back("Content-Type",
                                             "multipart/byteranges; boundary=" + std::string(boundary));
                std::vector<BodyPiece> pieces;
                bool firstPart = true;
                for (const auto& r : ranges.ranges) {
                    // The line break before a delimiter belongs to the delimiter, not to the
                    // file's bytes, and the first part has nothing to end.
                    std::string head = firstPart ? "" : "\r\n";
                    firstPart = false;
                    head += "--" + std::string(boundary) + "\r\n";
                    head += "Content-Range: " + contentRange(r, size) + "\r\n";
                    if (!contentType.empty()) head += "Content-Type: " + std::string(contentType) + "\r\n";
                    head += "\r\n";
                    pieces.push_back({std::move(head), 0, 0, false});
                    pieces.push_back({"", r.first, r.length, true});
                }
                pieces.push_back({"\r\n--" + std::string(boundary) + "--\r\n", 0, 0, false});
                // Adds up the part heads, the file stretches and the closing delimiter. This has
                // to come before the move, and it runs for HEAD too so that both methods give the
                // same length.
                for (const auto& p : pieces) plan.contentLength += p.fromFile ? p.length : p.text.size();
                if (sendBody) plan.body = std::move(pieces);
            }
            break;
    }
    // Reached by 200 and 206 only; the 304, 412 and 416 replies have returned above.
    plan.setHeaders.emplace_back("Accept-Ranges", "bytes");
    return plan;
}

// Gives 32 hex digits from 16 random bytes, so that the delimiter is not to be expected within the
// file's own data. If OpenSSL's generator reports failure, random_device fills the bytes instead.
std::string makeBoundary() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// The source is left with -1, so the descriptor has one owner and is closed once. Its size and
// time stay behind, but its readAt reports an error.
OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      failure_(other.failure_),
      size_(other.size_),
      modified_(other.modified_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        failure_ = other.failure_;
        size_ = other.size_;
        modified_ = other.modified_;
    }
    return *this;
}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

OpenedFile OpenedFile::open(const std::string& path) {
    OpenedFile f;
    // c_str() ends at the first zero byte for the system call, so a path containing one would open
    // a different, shorter name.
    if (path.empty() || path.find('\0') != std::string::npos) return f;
    // Non-blocking, so that a pipe at the path cannot hold the thread; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Names that are too long or loop through symbolic links count as missing and so get a
        // 404, as failureReply maps them; a lack of rights gets a 403.
        f.failure_ = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP
                         ? Failure::kMissing
                         : errno == EACCES || errno == EPERM ? Failure::kForbidden : Failure::kOther;
        return f;
    }
    struct stat st {};
    // Asks the descriptor, not the path, so size and time belong to the file that was opened even
    // if the path now names another.
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        f.failure_ = Failure::kOther;
        return f;
    }
    // Directories, pipes and devices are reported as missing.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        f.failure_ = Failure::kMissing;
        return f;
    }
    // The descriptor is handed over only after all checks, which is why the failing branches above
    // close it themselves.
    f.fd_ = fd;
    f.failure_ = Failure::kNone;
    f.size_ = static_cast<std::uint64_t>(st.st_size);
    // Fractions of a second are dropped because HTTP dates have none; otherwise the comparisons
    // with a date sent back by the client would not come out equal.
    f.modified_ = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    return f;
}

// May give fewer bytes than asked, and 0 at the end of the file, which can come before size() if
// the file has been cut since it was opened. pread leaves the file position alone, so reads at
// different offsets do not disturb each other. A read interrupted by a signal is repeated.
Result<std::size_t> OpenedFile::readAt(std::uint64_t offset, char* buf, std::size_t size) const {
    if (fd_ < 0) return Status::Error("file not open");
    for (;;) {
        const ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Status::Error(std::string("read failed: ") + std::strerror(errno));
    }
}

FailureReply failureReply(OpenedFile::Failure failure) {
    switch (failure) {
        case OpenedFile::Failure::kForbidden:
            return {403, "403 Forbidden"};
        case OpenedFile::Failure::kOther:
            return {500, "500 Internal Server Error"};
        default:
            return {404, "404 page not found"};
    }
}

// Pieces larger than the least are mapped of their own, so that their pages leave with them
// instead of staying in the allocator as holes between other connections' memory.
constexpr std::size_t kMappedPiece = 2 * ReadAhead::kLeast;

// Gives room for headroom_ + size_ bytes, allocated on first use and kept while it is large
// enough. size_ is the piece wanted next, room_ the piece the present buffer can take. Growing
// does not carry the contents over, and earlier pointers become invalid.
char* ReadAhead::buffer() {
    if (room_ >= size_) return buffer_;
    // Freeing first avoids holding both buffers at once. It also leaves a null buffer with room 0
    // should the allocation throw, so a later call or release() still finds a consistent state.
    release();
    const std::size_t bytes = headroom_ + size_;
    if (size_ >= kMappedPiece) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        buffer_ = static_cast<char*>(p);
        mapped_ = true;
    } else {
        buffer_ = new char[bytes];
        mapped_ = false;
    }
    room_ = size_;
    return buffer_;
}

// Starting at kLeast, whole pieces lead to 2 * kLeast, 4 * kLeast and so on up to kMost; one that
// was not whole brings the size straight back to kLeast.
void ReadAhead::sent(bool whole) {
    size_ = whole ? std::min(size_ * 2, kMost) : kLeast;
    // A buffer that is now too large goes at once, so a slow connection does not keep it while
    // waiting. One that is too small stays until buffer() replaces it.
    if (room_ > size_) release();
}

// Can be called repeatedly, as a null buffer ends it at once.
void ReadAhead::release() {
    if (buffer_ == nullptr) return;
    // munmap needs the length that was mapped, which is headroom_ + room_; sent() may have changed
    // size_ by now. mapped_ records how the buffer was obtained, since the two kinds must be freed
    // differently.
    if (mapped_)
        ::munmap(buffer_, headroom_ + room_);
    else
        delete[] buffer_;
    buffer_ = nullptr;
    room_ = 0;
}

}  // namespace orv::web
