/*
 * Feeds RcvFile multipart bodies in pieces of chosen sizes and compares the file it leaves with
 * the expected bytes. Bodies are put together from part(), which leaves the end open, and
 * closing(), so a test can finish, cut or extend them at will. The receive() helper runs the
 * coroutine to its end, with or without a pool for the writing. Three results are told apart: a
 * path for success, an empty path alone for a body that is broken, and an empty path with an error
 * text when the destination cannot be opened.
 */
#include "api/rcvfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "web/testing.h"

namespace orv::api {
namespace {

namespace fs = std::filesystem;

// The leading hyphens belong to the boundary itself; a delimiter puts two more in front of them.
constexpr const char* kB = "----orvBoundary7MA4YWxkTrZu0gW";

std::string part(const std::string& data, const std::string& boundary = kB) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n" +
           "Content-Type: application/octet-stream\r\n\r\n" + data;
}
// The CR LF at the start belongs to the delimiter and must not end up in the stored file.
std::string closing(const std::string& boundary = kB) { return "\r\n--" + boundary + "--\r\n"; }

// Bytes that hold every troublesome run: CR LF, hyphens and pieces of the delimiter.
std::string noisyData(std::size_t size, unsigned seed) {
    // The fourth piece is a true beginning of the delimiter that then goes wrong, which makes the
    // receiver hold bytes back and later release them as data.
    const std::string pieces[] = {"\r\n", "--", "\r\n--", std::string("\r\n--") + std::string(kB).substr(0, 10),
                                  std::string(kB), "\r", "-", "x"};
    // The same size and seed give the same bytes each time. The table of bodies relies on this
    // when it calls the function once for the body and again for the expected file.
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < size) {
        if (rng() % 3 == 0) out += pieces[rng() % std::size(pieces)];
        else out += static_cast<char>(rng() % 256);
    }
    // The last piece added may run past the wanted size, so the surplus is cut off.
    out.resize(size);
    // The real delimiter cannot be part of the data; break every one that chance made.
    const std::string delimiter = std::string("\r\n--") + kB;
    // Offset 4 is the first character of the boundary, just after CR LF and two hyphens.
    // Overwriting it keeps the length, so callers can still count on the exact size.
    for (auto at = out.find(delimiter); at != std::string::npos; at = out.find(delimiter, at)) out[at + 4] = '#';
    return out;
}

// A file that cannot be opened also reads as empty text, so where emptiness is expected the path
// or the existence of the file has to be checked as well.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RcvFileTest : public ::testing::Test {
protected:
    RcvFileTest() : dir_(fs::temp_directory_path() / ("orv_rcv_" + std::to_string(::getpid()))) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~RcvFileTest() override { fs::remove_all(dir_); }

    RcvOutcome receive(web::FakeContext& ctx, const fs::path& dst, const std::string& boundary = kB,
                       web::BlockingPool* pool = nullptr) {
        // The context and destination are captured by reference, which holds because the coroutine
        // is finished before this function returns.
        RcvOutcome out;
        web::runAwaitable([&]() -> asio::awaitable<void> {
            out = co_await RcvFile(boundary, ctx, dst.string(), ctx.contentLength(), pool);
        });
        return out;
    }

    fs::path dir_;
    web::BlockingPool pool_{2};
    // Full windows written in place, and on the pool while the next one is read.
    web::BlockingPool* const writers_[2] = {nullptr, &pool_};
};

// For a body that must fail, the stored text is not compared: bytes taken in before the failure
// may well be on disk.
struct BodyCase {
    const char* name;
    std::string body;
    bool ok;
    std::string stored;  // what the file holds afterwards when ok
};

TEST_F(RcvFileTest, BodiesInPiecesOfEverySize) {
    const std::string big = noisyData(600'000, 1);  // more than two windows
    const BodyCase cases[] = {
        {"plain", part("hello") + closing(), true, "hello"},
        {"boundary-like runs inside the data", part(noisyData(3000, 2)) + closing(), true, noisyData(3000, 2)},
        {"large data through many windows", part(big) + closing(), true, big},
        {"CR LF at the very end of the data", part("abc\r\n") + closing(), true, "abc\r\n"},
        {"data ending in a partial delimiter", part(std::string("x\r\n--") + std::string(kB).substr(0, 5)) + closing(),
         true, std::string("x\r\n--") + std::string(kB).substr(0, 5)},
        {"empty part", part("") + closing(), true, ""},
        {"closing delimiter without trailing hyphens", part("abc") + "\r\n--" + kB, true, "abc"},
        {"only the first part is stored",
         part("first") + "\r\n--" + kB + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nsecond" + closing(),
         true, "first"},
        {"preamble before the first delimiter", "ignored preamble\r\n" + part("data") + closing(), true, "data"},
        {"missing closing delimiter", part("hello there, no end"), false, ""},
        {"closing delimiter cut in the middle", part("hello") + "\r\n--" + std::string(kB).substr(0, 8), false, ""},
        {"part headers never end", "--" + std::string(kB) + "\r\nContent-Disposition: form-data", false, ""},
        {"no boundary at all", "just some bytes\r\n\r\nand more", false, ""},
        {"part headers longer than the window", "--" + std::string(kB) + "\r\nX: " + std::string(20'000, 'h') +
         "\r\n\r\ndata" + closing(), false, ""},
    };
    // The delimiter is 34 bytes long, 4 plus the 30 of the boundary, so with pieces of 13 bytes it
    // is spread over at least three reads, and with pieces of 1 each of its bytes comes alone. The
    // largest size hands over any of these bodies at once.
    const std::size_t pieces[] = {1, 2, 3, 7, 13, 64, 4093, 8191, 8192, 1 << 20};
    for (web::BlockingPool* writer : writers_) {
        for (const auto& c : cases) {
            for (std::size_t piece : pieces) {
                // Big bodies read byte by byte add nothing but time.
                if (piece < 13 && c.body.size() > 10'000) continue;
                const fs::path dst = dir_ / "out.bin";
                // RcvFile appends to a file that is already there, so without this the bytes of
                // the previous round would stand in front of the new ones.
                fs::remove(dst);
                web::FakeContext ctx("POST", "/uploadprocess");
                ctx.setBody(c.body).setReadPiece(piece);
                const RcvOutcome out = receive(ctx, dst, kB, writer);
                const std::string where = std::string(writer ? " on the pool" : "") + " piece " + std::to_string(piece);
                EXPECT_EQ(out.path.empty(), !c.ok) << c.name << where;
                // A malformed or unfinished body gives an empty path but no error text, which is
                // kept for a destination that cannot be opened.
                EXPECT_FALSE(out.error) << c.name;
                if (c.ok) {
                    EXPECT_EQ(readFile(dst), c.stored) << c.name << where;
                }
            }
        }
    }
}

TEST_F(RcvFileTest, FailureKeepsWhatWasWrittenAndAppendsToExistingBytes) {
    // Within one window, and over several of them (written on the pool while reading goes on).
    for (web::BlockingPool* writer : writers_) {
        for (std::size_t size : {std::size_t{40'000}, 3 * kRcvWindowSize + 123}) {
            const std::string where = std::to_string(size) + (writer ? " on the pool" : "");
            const fs::path dst = dir_ / "grow.mb";
            fs::remove(dst);
            // These are the 7 bytes that the sums below add or take away to get from file size to
            // data size.
            std::ofstream(dst, std::ios::binary) << "already";
            const std::string data = noisyData(size, 3);

            // The body breaks off: everything that was surely data stays, the held-back tail
            // does not.
            web::FakeContext cut("POST", "/uploadprocess");
            cut.setTruncatedBody(part(data), 1 << 30).setReadPiece(5000);
            const RcvOutcome failed = receive(cut, dst, kB, writer);
            EXPECT_TRUE(failed.path.empty()) << where;
            EXPECT_FALSE(failed.error) << where;
            const std::string kept = readFile(dst);
            // Up to 8192 bytes may be missing at the end, and at least one must be, since the tail
            // could have been the start of a delimiter. For 40,000 bytes of data the file thus has
            // 31,815 to 40,006 bytes. Both bounds are asserted, not just expected, because the
            // substr calls after them need a size of at least 7 and a start within the data.
            ASSERT_GE(kept.size(), 7u + data.size() - 8192) << where;
            ASSERT_LT(kept.size(), 7u + data.size()) << where;
            EXPECT_EQ(kept, "already" + data.substr(0, kept.size() - 7)) << where;

            // The phone goes on from the size on disk.
            const std::string rest = data.substr(kept.size() - 7);
            // The second request carries only what the disk lacks: with 31,815 bytes in the file,
            // 31,808 of them are data, and the last 8,192 are sent. If held-back bytes had been
            // written after all, they would appear twice in the final comparison.
            web::FakeContext resume("POST", "/uploadprocess");
            resume.setBody(part(rest) + closing()).setReadPiece(777);
            EXPECT_EQ(receive(resume, dst, kB, writer).path, dst.string()) << where;
            EXPECT_EQ(readFile(dst), "already" + data) << where;
        }
    }
}

TEST_F(RcvFileTest, EmptyBodySucceedsAndWritesNothing) {
    const fs::path dst = dir_ / "empty.mb";
    web::FakeContext ctx("POST", "/uploadprocess");
    ctx.setBody("");
    // A body of no bytes succeeds although it holds no delimiter, unlike a non-empty body without
    // one. The file is created all the same.
    EXPECT_EQ(receive(ctx, dst).path, dst.string());
    EXPECT_TRUE(fs::exists(dst));
    EXPECT_EQ(fs::file_size(dst), 0u);
}

TEST_F(RcvFileTest, UnopenableDestinationGivesTheOpenError) {
    web::FakeContext ctx("POST", "/uploadprocess");
    ctx.setBody(part("x") + closing());
    // The parent folder is not made on the way; the system's reason for the failed open is handed
    // back to the caller.
    const RcvOutcome out = receive(ctx, dir_ / "no-such-folder" / "f.mb");
    EXPECT_TRUE(out.path.empty());
    ASSERT_TRUE(out.error);
    EXPECT_NE(out.error->find("No such file or directory"), std::string::npos) << *out.error;
}

TEST_F(RcvFileTest, LinkAtTheDestinationIsNeverFollowed) {
    // Whatever placed it, a link takes no bytes: neither to an existing file nor to a new one.
    const fs::path existing = dir_ / "someone-else.mb";
    std::ofstream(existing) << "theirs";
    // The two targets fail in different ways if a link is followed: the first would gain bytes,
    // the second would be created through the link. Both are looked at again after the loop.
    for (const fs::path& target : {existing, dir_ / "not-yet.mb"}) {
        const fs::path link = dir_ / ("link-" + target.filename().string());
        fs::create_symlink(target, link);
        web::FakeContext ctx("POST", "/uploadprocess");
        ctx.setBody(part("x") + closing());
        const RcvOutcome out = receive(ctx, link);
        EXPECT_TRUE(out.path.empty()) << target;
        ASSERT_TRUE(out.error) << target;
        // The error text must not give away where on the disk the files lie.
        EXPECT_EQ(out.error->find(dir_.string()), std::string::npos) << *out.error;
    }
    EXPECT_EQ(readFile(existing), "theirs");
    EXPECT_FALSE(fs::exists(dir_ / "not-yet.mb"));
}

TEST_F(RcvFileTest, QuotedOrEmptyBoundaryIsNotFound) {
    // The boundary is searched for as it is given, so quotation marks from a header have to be
    // removed by the caller. An empty one must not match either, although the body does begin with
    // two hyphens.
    for (const std::string& boundary : {std::string("\"") + kB + "\"", std::string()}) {
        web::FakeContext ctx("POST", "/uploadfile");
        ctx.setBody(part("data") + closing());
        EXPECT_TRUE(receive(ctx, dir_ / "q.tmp", boundary).path.empty()) << boundary;
    }
}

}  // namespace
}  // namespace orv::api
