// The streaming multipart receiver: a boundary line, a seed for the read sizes, then the body.
// Whatever it stores on success must be exactly the first part's content.

#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/rcvfile.h"
#include "chopped_context.h"
#include "web/testing.h"

namespace {

// The first part's content read the plain way, when the whole body is at hand: after the
// boundary, the two bytes that end its line, the part headers up to CR LF CR LF, and up to
// the delimiter line.
std::optional<std::string_view> firstPart(std::string_view body, const std::string& boundary) {
    const std::size_t b = body.find(boundary);
    if (b == std::string_view::npos) return std::nullopt;
    const std::size_t h = body.find("\r\n\r\n", b + boundary.size() + 2);
    if (h == std::string_view::npos || b + boundary.size() + 2 > body.size()) return std::nullopt;
    const std::size_t start = h + 4;
    const std::size_t end = body.find("\r\n--" + boundary, start);
    if (end == std::string_view::npos) return std::nullopt;
    return body.substr(start, end - start);
}

}  // namespace

// Outside the extern "C" function: g++ gives coroutine lambdas inside one clashing names.
int fuzzOne(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    fuzz::Input in(data, size);
    const std::string boundary(in.line().substr(0, 70));
    const std::uint8_t seed = in.byte();
    const std::string_view body = in.rest();

    fuzz::TempDir dir("rcvfile");
    const std::string dst = (dir.path() / "dst.mb").string();
    fuzz::ChoppedContext ctx(body, seed);
    api::RcvOutcome outcome;
    web::runAwaitable([&]() -> asio::awaitable<void> {
        outcome = co_await api::RcvFile(boundary, ctx, dst, static_cast<std::int64_t>(body.size()));
    });
    fuzz::check(!outcome.error, "the destination in a fresh folder always opens");

    std::ifstream f(dst, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!outcome.path.empty()) {
        if (body.empty()) {
            fuzz::check(stored.empty(), "an empty body stores nothing");
        } else {
            const auto want = firstPart(body, boundary);
            fuzz::check(want.has_value(), "success only for a body that holds a complete first part");
            fuzz::check(stored == *want, "the stored bytes are the first part's content");
        }
    } else if (const auto want = firstPart(body, boundary)) {
        // A failure may keep some bytes, but only a beginning of the content.
        fuzz::check(want->substr(0, stored.size()) == stored, "a failed receive keeps a prefix of the content");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOne(data, size); }
