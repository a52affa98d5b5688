/*
 * Checks how a stored file becomes an HTTP reply, from pure decisions up to the bytes sent. The
 * first tests feed tables of header text to the date, range and precondition functions with a
 * fixed size and time; planFileReply then shows those decisions joined into a status, headers and
 * body pieces. Later tests write real temporary files and send them through a FakeContext,
 * comparing headers with the actual body. The last test drives the growth of the read buffer step
 * by step.
 */
#include "web/filereply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "web/testing.h"

namespace orv::web {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Reading takes the form that formatHttpDate writes, the older one with a full weekday name and
// two-digit year, and the asctime one, whose day is padded with a blank. Near misses such as
// another zone name, 31 February, hour 24 or a trailing blank must give nullopt, not a nearby
// time.
TEST(HttpDate, FormatsAndReadsTheThreeForms) {
    EXPECT_EQ(formatHttpDate(kMtime), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kMtime},
        {"sun, 06 nov 1994 08:49:37 GMT", kMtime},  // names ignore case
        {"Sunday, 06-Nov-94 08:49:37 GMT", kMtime},
        {"Sun Nov  6 08:49:37 1994", kMtime},
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},  // two-digit years below 69 are 20xx
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"784111777", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.want) << c.text;
}

// A ByteRange is a start and a length, while the header names the first and last byte inclusive:
// "0-4" becomes {0, 5}, and "-3" of 10 bytes becomes {7, 3}. kUnsatisfiable means well formed but
// with no byte inside the file; kWhole means the header is ignored. A number too big for 64 bits
// is still well formed and lies past the end.
TEST(Range, ReadsEachFormAgainstTheSize) {
    using K = RangeRequest::Kind;
    struct Case {
        const char* header;
        std::uint64_t size;
        K kind;
        std::vector<ByteRange> ranges;
    } cases[] = {
        {"bytes=0-4", 10, K::kRanges, {{0, 5}}},
        {"bytes=5-", 10, K::kRanges, {{5, 5}}},
        {"bytes=-3", 10, K::kRanges, {{7, 3}}},
        {"bytes=-30", 10, K::kRanges, {{0, 10}}},             // suffix longer than the file
        {"bytes=8-100", 10, K::kRanges, {{8, 2}}},            // end held to the last byte
        {"bytes=0-0, 2-3", 10, K::kRanges, {{0, 1}, {2, 2}}},  // several, in the order asked
        {"Bytes = 1-1 ,", 10, K::kRanges, {{1, 1}}},           // unit ignores case; blanks, empty items
        {"bytes=20-30, 1-1", 10, K::kRanges, {{1, 1}}},        // the unsatisfiable one is dropped
        {"bytes=10-", 10, K::kUnsatisfiable, {}},
        {"bytes=10-20,30-", 10, K::kUnsatisfiable, {}},
        {"bytes=-0", 10, K::kUnsatisfiable, {}},
        {"bytes=0-", 0, K::kUnsatisfiable, {}},
        {"bytes=99999999999999999999999-", 10, K::kUnsatisfiable, {}},
        {"bytes=5-4", 10, K::kWhole, {}},
        {"bytes=a-4", 10, K::kWhole, {}},
        {"bytes=+1-4", 10, K::kWhole, {}},
        {"bytes=1", 10, K::kWhole, {}},
        {"bytes=-", 10, K::kWhole, {}},
        {"bytes=1-2,x", 10, K::kWhole, {}},  // one bad item spoils the header
        {"items=0-4", 10, K::kWhole, {}},
        {"0-4", 10, K::kWhole, {}},
        {"bytes=", 10, K::kWhole, {}},
    };
    for (const auto& c : cases) {
        RangeRequest r = parseRange(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        // For the other two kinds the list must be empty, so nothing is left over from a header
        // given up halfway, as "bytes=1-2,x" is.
        EXPECT_EQ(r.ranges, c.kind == K::kRanges ? c.ranges : std::vector<ByteRange>{}) << c.header;
    }
}

std::string repeated(std::string_view item, std::size_t times) {
    std::string out = "bytes=";
    for (std::size_t i = 0; i < times; ++i) out += std::string(i ? "," : "") + std::string(item);
    return out;
}

// Ranges that overlap or touch are joined, and the result stands where its first-asked member
// stood: in "8-9,3-4,0-2" the last two become {0, 5} in second place. The bound counts items as
// written, before joining, so kMaxRanges + 1 copies of "0-0" give the whole file although they
// would join into one byte.
TEST(Range, MergesOverlapsAndBoundsTheCount) {
    using K = RangeRequest::Kind;
    struct Case {
        std::string header;
        K kind;
        std::vector<ByteRange> ranges;
    } cases[] = {
        {"bytes=0-5,0-5", K::kRanges, {{0, 6}}},                   // the same range twice
        {"bytes=0-4,2-7", K::kRanges, {{0, 8}}},                   // overlapping
        {"bytes=0-9,3-4", K::kRanges, {{0, 10}}},                  // one inside another
        {"bytes=0-1,2-3", K::kRanges, {{0, 4}}},                   // adjacent
        {"bytes=-3,5-", K::kRanges, {{5, 5}}},                     // a suffix inside an open end
        {"bytes=6-7,0-1", K::kRanges, {{6, 2}, {0, 2}}},           // disjoint: the order asked
        {"bytes=8-9,3-4,0-2", K::kRanges, {{8, 2}, {0, 5}}},       // merged where its first one was
        {"bytes=2-3,8-9,0-1", K::kRanges, {{0, 4}, {8, 2}}},
        {"bytes=0-0,20-30,0-0", K::kRanges, {{0, 1}}},             // the unsatisfiable one dropped
        {repeated("0-0", kMaxRanges), K::kRanges, {{0, 1}}},       // at the bound
        {repeated("0-0", kMaxRanges + 1), K::kWhole, {}},          // past it: the whole file
        {repeated("0-0", 16000), K::kWhole, {}},
        {repeated("20-30", kMaxRanges + 1), K::kWhole, {}},        // unsatisfiable ones count too
        {repeated("0-0", kMaxRanges) + ",,, ,", K::kRanges, {{0, 1}}},  // empty items do not
    };
    for (const auto& c : cases) {
        RangeRequest r = parseRange(c.header, 10);
        EXPECT_EQ(r.kind, c.kind) << c.header.substr(0, 40);
        EXPECT_EQ(r.ranges, c.kind == K::kRanges ? c.ranges : std::vector<ByteRange>{}) << c.header.substr(0, 40);
    }
}

Headers headersOf(std::initializer_list<std::pair<const char*, const char*>> list) {
    Headers h;
    for (const auto& [n, v] : list) h.add(n, v);
    return h;
}

// A file has no entity tag here, so a quoted tag matches nothing: it fails If-Match and lets
// If-None-Match proceed. The three dates lie one second apart, the finest step an HTTP date can
// show, to pin the equal case: the same time counts as not modified. A date that cannot be read
// acts as if its header were absent.
TEST(Preconditions, ModificationTimeIsTheOnlyValidator) {
    const char* same = "Sun, 06 Nov 1994 08:49:37 GMT";
    const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
    const char* after = "Sun, 06 Nov 1994 08:49:38 GMT";
    using P = Precondition;
    // For "*" in If-None-Match the method decides: GET gives kNotModified, PUT gives kFailed. POST
    // pays no heed to If-Modified-Since.
    struct Case {
        const char* method;
        Headers headers;
        P want;
    } cases[] = {
        {"GET", {}, P::kProceed},
        {"GET", headersOf({{"If-Modified-Since", same}}), P::kNotModified},
        {"HEAD", headersOf({{"If-Modified-Since", after}}), P::kNotModified},
        {"GET", headersOf({{"If-Modified-Since", before}}), P::kProceed},
        {"GET", headersOf({{"If-Modified-Since", "yesterday"}}), P::kProceed},
        {"POST", headersOf({{"If-Modified-Since", same}}), P::kProceed},
        {"GET", headersOf({{"If-Unmodified-Since", before}}), P::kFailed},
        {"GET", headersOf({{"If-Unmodified-Since", same}}), P::kProceed},
        {"GET", headersOf({{"If-Unmodified-Since", "garbage"}}), P::kProceed},
        {"GET", headersOf({{"If-Match", "\"abc\""}}), P::kFailed},
        // "*" matches the existing file and then overrides If-Unmodified-Since.
        {"GET", headersOf({{"If-Match", "*"}, {"If-Unmodified-Since", before}}), P::kProceed},
        {"GET", headersOf({{"If-None-Match", "*"}}), P::kNotModified},
        {"PUT", headersOf({{"If-None-Match", "*"}}), P::kFailed},
        // A tag list that cannot match hides If-Modified-Since.
        {"GET", headersOf({{"If-None-Match", "\"x\""}, {"If-Modified-Since", same}}), P::kProceed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(evaluatePreconditions(c.method, c.headers, kMtime), c.want)
            << c.method << " " << (c.headers.all().empty() ? "" : c.headers.all()[0].first);

    EXPECT_TRUE(rangeStillValid({}, kMtime));
    EXPECT_TRUE(rangeStillValid(headersOf({{"If-Range", same}}), kMtime));
    // If-Range asks for the exact time: a later date fails here, although in If-Modified-Since it
    // would count as unmodified.
    EXPECT_FALSE(rangeStillValid(headersOf({{"If-Range", after}}), kMtime));
    EXPECT_FALSE(rangeStillValid(headersOf({{"If-Range", "\"tag\""}}), kMtime));
    EXPECT_FALSE(rangeStillValid(headersOf({{"If-Range", "W/\"tag\""}}), kMtime));
}

// An absent header and an empty value both give "", which is how the tests below assert that a
// header is not set.
std::string header(const FilePlan& p, const std::string& name) {
    for (const auto& [n, v] : p.setHeaders)
        if (n == name) return v;
    return "";
}

TEST(Plan, StatusHeadersAndBodyOfEachOutcome) {
    const auto whole = planFileReply("GET", {}, 10, kMtime, "application/octet-stream", "B");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.contentLength, 10u);
    EXPECT_EQ(header(whole, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");
    ASSERT_EQ(whole.body.size(), 1u);
    EXPECT_TRUE(whole.body[0].fromFile);

    // HEAD gets the status and length a GET of the range would have, but no body pieces.
    const auto head = planFileReply("HEAD", headersOf({{"Range", "bytes=2-3"}}), 10, kMtime, "t", "B");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.contentLength, 2u);
    EXPECT_TRUE(head.body.empty());

    const auto one = planFileReply("GET", headersOf({{"Range", "bytes=-3"}}), 10, kMtime, "t", "B");
    EXPECT_EQ(one.status, 206);
    EXPECT_EQ(header(one, "Content-Range"), "bytes 7-9/10");

    const auto gone = planFileReply("GET", headersOf({{"Range", "bytes=10-"}}), 10, kMtime, "t", "B");
    EXPECT_EQ(gone.status, 416);
    EXPECT_EQ(header(gone, "Content-Range"), "bytes */10");

    // The tag fails rangeStillValid, so Range is dropped and the client gets the whole file, not a
    // piece that may not fit its older copy.
    const auto stale = planFileReply("GET", headersOf({{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}), 10,
                                     kMtime, "t", "B");
    EXPECT_EQ(stale.status, 200);

    // Preconditions are decided before Range, so this is a 304 and not a 206.
    const auto notModified = planFileReply(
        "GET", headersOf({{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"Range", "bytes=0-1"}}),
        10, kMtime, "t", "B");
    EXPECT_EQ(notModified.status, 304);
    EXPECT_TRUE(notModified.body.empty());
    EXPECT_EQ(notModified.removeHeaders[0], "Content-Type");
    EXPECT_EQ(header(notModified, "Accept-Ranges"), "");
}

// The stream is a temporary that closes at the end of its statement, so the content is written out
// before the path is returned. The caller removes the file.
fs::path tempFile(const std::string& name, const std::string& content) {
    fs::path p = fs::temp_directory_path() / ("orv_filereply_" + std::to_string(::getpid()) + "_" + name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

TEST(FileReply, MultipartBodyIsExact) {
    const fs::path p = tempFile("multi", "0123456789");
    FakeContext c("GET", "/x");
    c.setHeader("Range", "bytes=0-1,-2");
    c.responseHeaders().set("Content-Type", "application/octet-stream");
    runAwaitable([&]() -> asio::awaitable<void> { (void)co_await c.replyFile(p.string()); });
    EXPECT_EQ(c.status(), 206);
    const std::string type = c.responseHeader("Content-Type");
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
    // The boundary is read back from the reply because it is not known beforehand; the prefix
    // check above makes the first '=' the right one.
    const std::string b = type.substr(type.find('=') + 1);
    EXPECT_EQ(b.size(), 32u);
    // The CRLF before a later delimiter belongs to the delimiter and not to the file's bytes, so
    // the first delimiter has none. Each part repeats the type set before the reply.
    const std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: application/octet-stream\r\n\r\n01" +
                             "\r\n--" + b + "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: application/octet-stream\r\n\r\n89" +
                             "\r\n--" + b + "--\r\n";
    EXPECT_EQ(c.body(), want);
    EXPECT_EQ(c.responseHeader("Content-Length"), std::to_string(want.size()));
    fs::remove(p);
}

TEST(FileReply, FilesThatCannotBeSent) {
    const fs::path dir = fs::temp_directory_path() / ("orv_filereply_dir_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path fifo = dir / "pipe";
    // Opening a pipe for reading normally blocks until a writer comes. None does here, so a reply
    // that waited would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path locked = tempFile("locked", "x");
    fs::permissions(locked, fs::perms::none);
    const bool root = ::geteuid() == 0;
    struct Case {
        fs::path path;
        int status;
        const char* body;
    } cases[] = {
        {dir / "missing", 404, "404 page not found"},
        {dir, 404, "404 page not found"},   // a folder is never listed
        {fifo, 404, "404 page not found"},  // nor a pipe waited on
        {locked, root ? 200 : 403, root ? "x" : "403 Forbidden"},
    };
    for (const auto& c : cases) {
        FakeContext ctx("GET", "/x");
        ctx.responseHeaders().set("Content-Type", "application/octet-stream");
        ctx.responseHeaders().set("Content-Disposition", "attachment; filename=a");
        runAwaitable([&]() -> asio::awaitable<void> { (void)co_await ctx.replyFile(c.path.string()); });
        EXPECT_EQ(ctx.status(), c.status) << c.path;
        EXPECT_EQ(ctx.body(), c.body) << c.path;
        // An error text replaces Content-Type but leaves the other header the handler had set.
        EXPECT_EQ(ctx.responseHeader("Content-Disposition"), "attachment; filename=a");
        if (c.status != 200) {
            EXPECT_EQ(ctx.responseHeader("Content-Type"), "text/plain; charset=utf-8");
        }
    }
    fs::remove(locked);
    fs::remove_all(dir);
}

// In these cases the returned status is ok exactly when the reply has begun. A failure before the
// first byte leaves it unbegun, so the caller can still answer otherwise. Offset 4 of "abcdef"
// sends "ef"; offset 6 equals the size and is still valid.
TEST(FileReply, FromOffsetAndReadFailures) {
    const fs::path p = tempFile("offset", "abcdef");
    struct Case {
        std::uint64_t offset;
        std::uint64_t failAfter;
        int status;
        const char* body;
        bool begun;
    } cases[] = {
        {0, UINT64_MAX, 200, "abcdef", true},
        {4, UINT64_MAX, 200, "ef", true},
        {6, UINT64_MAX, 200, "", true},   // nothing to send: an empty reply still pending
        {0, 0, 200, "", false},           // the first read fails: nothing has gone out
    };
    for (const auto& c : cases) {
        FakeContext ctx("GET", "/x");
        ctx.failReadsAfter(c.failAfter);
        OpenedFile f = OpenedFile::open(p.string());
        ASSERT_TRUE(f.isOpen());
        Status s;
        runAwaitable([&]() -> asio::awaitable<void> { s = co_await ctx.replyFileFrom(f, c.offset); });
        EXPECT_EQ(s.ok(), c.begun) << c.offset;
        EXPECT_EQ(ctx.replyBegun(), c.begun) << c.offset;
        EXPECT_EQ(ctx.body(), c.body) << c.offset;
    }
    fs::remove(p);
}


// The read-ahead of a file reply: doubling while the peer takes each piece whole, back to the
// least (and its larger buffer given back) at the first piece the peer holds back.
TEST(ReadAhead, GrowsWhilePiecesLeaveWholeAndShrinksAtTheFirstHeldBack) {
    constexpr std::size_t kHead = 4096;
    constexpr std::size_t K = 1024;
    struct Step {
        bool whole;
        std::size_t size;  // after it
    };
    // The size starts at 16K, so the first whole piece makes it 32K. The fourth reaches 256K and
    // the fifth stays there, the upper bound. A held-back piece drops it straight to 16K, not by
    // half.
    const std::vector<Step> steps = {
        {true, 32 * K},  {true, 64 * K},  {true, 128 * K}, {true, 256 * K}, {true, 256 * K},
        {false, 16 * K}, {true, 32 * K},  {false, 16 * K}, {false, 16 * K}, {true, 32 * K},
    };
    ReadAhead ahead(kHead);
    EXPECT_EQ(ahead.size(), ReadAhead::kLeast);
    EXPECT_EQ(ahead.held(), 0u);  // nothing before the first piece
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The room exists only after buffer(), and the size must be read before sent() changes it.
        char* room = ahead.buffer();
        const std::size_t size = ahead.size();
        room[0] = 'h';
        room[kHead + size - 1] = 'z';  // the whole room is writable
        EXPECT_EQ(ahead.held(), kHead + size) << "step " << i;
        ahead.sent(steps[i].whole);
        EXPECT_EQ(ahead.size(), steps[i].size) << "step " << i;
        // Held back: no more than the least piece stays.
        if (!steps[i].whole) {
            // At step 5 the room was 4096 + 262144 bytes; afterwards no more than 4096 + 16384 may
            // remain.
            EXPECT_LE(ahead.held(), kHead + ReadAhead::kLeast) << "step " << i;
        }
    }
}

}  // namespace
}  // namespace orv::web
