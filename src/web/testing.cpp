#include "web/testing.h"

#include <cctype>
#include <exception>
#include <fstream>
#include <sstream>

namespace orv::web {

FakeContext::FakeContext(std::string method, std::string target) {
    setMethod(std::move(method));
    BasicContext::setTarget(std::move(target));
    BasicContext::setPeer("192.0.2.1", 50000);
    setOverTls(true);
}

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
    readPiece_ = bytes == 0 ? 1 : bytes;
    return *this;
}

asio::awaitable<Result<std::size_t>> FakeContext::readBody(char* buf, std::size_t size) {
    std::size_t n = std::min({size, readPiece_, requestBody_.size() - bodyPos_});
    if (n == 0 && truncated_ && size > 0) co_return Status::Error("request body broke off");
    requestBody_.copy(buf, n, bodyPos_);
    bodyPos_ += n;
    co_return n;
}

asio::awaitable<Status> FakeContext::replyFile(const std::string& path) {
    repliedFile_ = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reply(404, "text/plain", "404 page not found");
        co_return Status::Error("cannot open " + path);
    }
    std::ostringstream data;
    data << in.rdbuf();
    body_ = data.str();
    if (!responseHeaders().has("Content-Type"))
        responseHeaders().set("Content-Type", "application/octet-stream");
    responseHeaders().set("Content-Length", std::to_string(body_.size()));
    beginStreamedReply(200);
    countBodyBytes(body_.size());
    co_return Status::Ok();
}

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
    if (!done) throw std::logic_error("coroutine did not finish");
}

void runHandler(const Handler& handler, Context& c) {
    runAwaitable([&]() { return handler(c); });
}

void runEngine(Engine& engine, Context& c) {
    runAwaitable([&]() { return engine.dispatch(c); });
}

}  // namespace orv::web
