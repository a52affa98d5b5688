/*
 * Runs handlers or a whole engine in memory: a fake request context serves the request body from a
 * string and captures file replies in another, with no socket involved. Chained setters prepare
 * the request and any faults before the run. The run functions then drive one coroutine to its end
 * on a private io_context, so callers can stay synchronous. Both file reply methods end in
 * sendPlan, which fills the captured body.
 */
#include "web/testing.h"

#include <cctype>
#include <exception>

namespace orv::web {

FakeContext::FakeContext(std::string method, std::string target) {
    setMethod(std::move(method));
    BasicContext::setTarget(std::move(target));
    BasicContext::setPeer("192.0.2.1", 50000);
    setOverTls(true);
}

// The name is matched without regard to case, and Host goes to setHost instead of the header list.
// Other headers keep the spelling they were given.
FakeContext& FakeContext::setHeader(std::string name, std::string value) {
    std::string lowered = name;
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lowered == "host")
        setHost(std::move(value));
    else
        mutableRequestHeaders().add(std::move(name), std::move(value));
    return *this;
}

FakeContext& FakeContext::setBody(std::string body, bool chunked) {
    setContentLength(chunked ? -1 : static_cast<std::int64_t>(body.size()));
    requestBody_ = std::move(body);
    bodyPos_ = 0;
    truncated_ = false;
    return *this;
}

// The declared length is independent of the bytes supplied; once those are used up, readBody
// reports an error instead of the end of the body.
FakeContext& FakeContext::setTruncatedBody(std::string body, std::int64_t declaredLength) {
    setContentLength(declaredLength);
    requestBody_ = std::move(body);
    bodyPos_ = 0;
    truncated_ = true;
    return *this;
}

FakeContext& FakeContext::setPeer(std::string ip, std::uint16_t port) {
    BasicContext::setPeer(std::move(ip), port);
    return *this;
}

FakeContext& FakeContext::setTls(bool overTls) {
    setOverTls(overTls);
    return *this;
}

FakeContext& FakeContext::setFormLimits(FormLimits limits) {
    BasicContext::setFormLimits(std::move(limits));
    return *this;
}

FakeContext& FakeContext::setReadPiece(std::size_t bytes) {
    // A piece of zero would make readBody return 0 with data left, which looks like the end of the
    // body.
    readPiece_ = bytes == 0 ? 1 : bytes;
    return *this;
}

asio::awaitable<Result<std::size_t>> FakeContext::readBody(char* buf, std::size_t size) {
    // With 10 body bytes and a piece of 4, successive large reads give 4, 4, 2 and then 0.
    std::size_t n = std::min({size, readPiece_, requestBody_.size() - bodyPos_});
    if (n == 0 && truncated_ && size > 0) co_return Status::Error("request body broke off");
    requestBody_.copy(buf, n, bodyPos_);
    bodyPos_ += n;
    co_return n;
}

FakeContext& FakeContext::failReadsAfter(std::uint64_t bytes) {
    readLimit_ = bytes;
    return *this;
}

asio::awaitable<Status> FakeContext::replyFile(const std::string& path) {
    // Recorded before any check, so even a refused or failed call leaves its path here.
    repliedFile_ = path;
    if (replyBegun()) co_return Status::Error("reply already begun");
    OpenedFile file = OpenedFile::open(path);
    if (!file.isOpen()) {
        FailureReply failure = failureReply(file.failure());
        reply(failure.status, kFailureContentType, std::move(failure.body));
        co_return Status::Error("cannot open " + path);
    }
    FilePlan plan = planFor(file);
    applyFilePlanHeaders(plan);
    co_return co_await sendPlan(file, plan);
}

asio::awaitable<Status> FakeContext::replyFileFrom(const OpenedFile& file, std::uint64_t offset) {
    if (replyBegun()) co_return Status::Error("reply already begun");
    if (!file.isOpen()) co_return Status::Error("file not open");
    // An offset at or past the end gives zero rather than an unsigned wrap-around; size 100 and
    // offset 30 give 70.
    const std::uint64_t length = offset < file.size() ? file.size() - offset : 0;
    if (length == 0) {
        reply(200, "", "");
        responseHeaders().set("Content-Length", "0");
        co_return Status::Ok();
    }
    FilePlan plan;
    plan.contentLength = length;
    // For HEAD the plan stays without pieces, yet the length is still announced.
    if (method() != "HEAD") plan.body.push_back({"", offset, length, true});
    co_return co_await sendPlan(file, plan);
}

asio::awaitable<Status> FakeContext::sendPlan(const OpenedFile& file, const FilePlan& plan) {
    std::string out;
    std::uint64_t readSoFar = 0;
    bool begun = false;
    for (const BodyPiece& piece : plan.body) {
        if (!piece.fromFile) {
            out += piece.text;
            continue;
        }
        std::string buffer(64 * 1024, '\0');
        for (std::uint64_t at = piece.first, left = piece.length; left > 0;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            // The limit is tested before each read and does not shorten it: with a limit of 1, the
            // first read may still deliver 64 KiB and the next one fails.
            Result<std::size_t> got = readSoFar >= readLimit_ ? Result<std::size_t>(Status::Error("injected read failure"))
                                                              : file.readAt(at, buffer.data(), want);
            if (!got.ok() || got.value() == 0) {
                // What went out before stays captured, as on a connection that then ends.
                if (begun) body_ = out;
                co_return got.ok() ? Status::Error("file shorter than announced") : got.status();
            }
            // The reply begins only after a successful read, so a failure on the first read leaves
            // it unbegun by this method.
            begun = true;
            beginStreamedReply(plan.status);
            out.append(buffer.data(), got.value());
            readSoFar += got.value();
            at += got.value();
            left -= got.value();
        }
    }
    // Also covers plans without file pieces, where the loop never began the reply.
    beginStreamedReply(plan.status);
    if (plan.status != 304) responseHeaders().set("Content-Length", std::to_string(plan.contentLength));
    countBodyBytes(out.size());
    body_ = std::move(out);
    co_return Status::Ok();
}

// Blocks until the coroutine ends and rethrows its exception to the caller. The work object lives
// until run() returns, so a coroutine lambda can use its captures throughout.
void runAwaitable(std::function<asio::awaitable<void>()> work) {
    asio::io_context ioc;
    std::exception_ptr fault;
    bool done = false;
    asio::co_spawn(ioc, work(), [&](std::exception_ptr e) {
        fault = e;
        done = true;
    });
    ioc.run();
    if (fault) std::rethrow_exception(fault);
    // run() returns once its context has no work left, which can happen while the coroutine still
    // waits for something outside that context.
    if (!done) throw std::logic_error("coroutine did not finish");
}

void runHandler(const Handler& handler, Context& c) {
    runAwaitable([&]() { return handler(c); });
}

void runEngine(Engine& engine, Context& c) {
    runAwaitable([&]() { return engine.dispatch(c); });
}

}  // namespace orv::web
