#pragma once
// Running handlers without sockets: an in-memory request context and helpers that run a
// handler or the whole engine to its end on a private io_context.

#include <cstdint>
#include <string>

#include "web/basic_context.h"
#include "web/engine.h"

namespace orv::web {

class FakeContext final : public BasicContext {
public:
    explicit FakeContext(std::string method = "GET", std::string target = "/");

    FakeContext& setHeader(std::string name, std::string value);  // Host goes to host()
    // A body with its Content-Length (or chunked: contentLength() is -1).
    FakeContext& setBody(std::string body, bool chunked = false);
    // A body that declares more bytes than it holds: reading past them fails.
    FakeContext& setTruncatedBody(std::string body, std::int64_t declaredLength);
    FakeContext& setPeer(std::string ip, std::uint16_t port);
    FakeContext& setTls(bool overTls);
    FakeContext& setFormLimits(FormLimits limits);
    // Largest piece that one readBody call gives (to exercise readers that loop).
    FakeContext& setReadPiece(std::size_t bytes);

    asio::awaitable<Result<std::size_t>> readBody(char* buf, std::size_t size) override;
    // The body is all in memory: only its end (or where a truncated one breaks off) waits.
    bool bodyAtHand() const override { return bodyPos_ < requestBody_.size(); }
    // Carries out the file reply's plan into the captured body, as the listener would send it.
    asio::awaitable<Status> replyFile(const std::string& path) override;
    asio::awaitable<Status> replyFileFrom(const OpenedFile& file, std::uint64_t offset) override;
    // Makes file reads fail after `bytes` bytes have been read (to exercise read errors).
    FakeContext& failReadsAfter(std::uint64_t bytes);

    int status() const { return replyStatus(); }
    const std::string& body() const { return body_.empty() ? replyBody() : body_; }
    std::string responseHeader(std::string_view name) { return responseHeaders().get(name); }
    const std::string& repliedFile() const { return repliedFile_; }

private:
    std::string requestBody_;
    std::size_t bodyPos_ = 0;
    bool truncated_ = false;
    std::size_t readPiece_ = 1 << 20;
    asio::awaitable<Status> sendPlan(const OpenedFile& file, const FilePlan& plan);

    std::string body_;  // from replyFile
    std::uint64_t readLimit_ = UINT64_MAX;
    std::string repliedFile_;
};

// Runs the handler (or the engine) on c until it ends; a fault that escapes is rethrown.
void runHandler(const Handler& handler, Context& c);
void runEngine(Engine& engine, Context& c);
// Runs any coroutine to its end on a private io_context.
void runAwaitable(std::function<asio::awaitable<void>()> work);

}  // namespace orv::web
