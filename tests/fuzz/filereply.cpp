// The file reply's reading of requests: the first line is a "Range" value, the second an HTTP
// date (also used for the conditional headers), the third the file size, the rest a method.

#include <algorithm>
#include <charconv>
#include <vector>

#include "fuzz_support.h"
#include "web/filereply.h"

// Runs the range parser, the date parser and the reply planner on one input and checks that their
// results agree. The parsed ranges are first checked by themselves against the file size. The date
// then becomes the file's modification time, and the same texts go as headers to planFileReply,
// whose pieces must lie inside the file and add up to its Content-Length.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    fuzz::Input in(data, size);
    const std::string_view range = in.line();
    const std::string_view date = in.line();
    const std::string_view sizeText = in.line();
    const std::string_view method = in.rest().substr(0, 8);
    // Stays 0 when the text is no number or does not fit 64 bits, so such inputs test an empty
    // file.
    std::uint64_t fileSize = 0;
    (void)std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), fileSize);

    const web::RangeRequest r = web::parseRange(range, fileSize);
    std::uint64_t total = 0;
    for (const auto& b : r.ranges) {
        fuzz::check(b.length > 0, "a range is never empty");
        // Written as a subtraction because first + length could wrap around; testing first <
        // fileSize beforehand keeps the subtraction from going below zero.
        fuzz::check(b.first < fileSize && b.length <= fileSize - b.first, "a range lies inside the file");
        total += b.length;
    }
    fuzz::check(r.kind == web::RangeRequest::Kind::kRanges ? !r.ranges.empty() : r.ranges.empty(),
                "only a satisfiable request carries ranges");
    fuzz::check(r.ranges.size() <= 1 || total <= fileSize, "several ranges never ask for more than the file");
    fuzz::check(r.ranges.size() <= web::kMaxRanges, "no more ranges than the bound");
    std::vector<web::ByteRange> byStart = r.ranges;
    std::sort(byStart.begin(), byStart.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The comparison is strict: bytes 0-4 and 5-9 give 5 > 0 + 5, which is false, so neighbours
    // that merely touch fail too.
    for (std::size_t i = 1; i < byStart.size(); ++i)
        fuzz::check(byStart[i].first > byStart[i - 1].first + byStart[i - 1].length, "ranges neither overlap nor touch");

    const auto when = web::parseHttpDate(date);
    if (when && *when >= 0 && *when < 253402300800) {  // years 1970 to 9999 print in the fixed form
        const auto again = web::parseHttpDate(web::formatHttpDate(*when));
        fuzz::check(again && *again == *when, "a printed date reads back as the same time");
    }

    // A date that does not parse still gets a fixed time, so the planner runs on every input.
    const std::int64_t modified = when.value_or(784111777);
    web::Headers headers;
    headers.add("Range", std::string(range));
    headers.add("If-Modified-Since", std::string(date));
    headers.add("If-Unmodified-Since", std::string(date));
    headers.add("If-Range", std::string(date));
    (void)web::evaluatePreconditions(method, headers, modified);
    (void)web::rangeStillValid(headers, modified);
    const web::FilePlan plan = web::planFileReply(method, headers, fileSize, modified, "image/jpeg", "b0undary");
    std::uint64_t sent = 0;
    for (const auto& piece : plan.body) {
        if (piece.fromFile) {
            fuzz::check(piece.first <= fileSize && piece.length <= fileSize - piece.first, "file bytes lie inside the file");
            sent += piece.length;
        } else {
            sent += piece.text.size();
        }
    }
    // An empty body is exempt, since a reply to HEAD may announce a length and send nothing.
    fuzz::check(plan.body.empty() || sent == plan.contentLength, "Content-Length counts exactly the body sent");
    return 0;
}
