/*
 * Feeds an in-memory body to body readers in pieces whose sizes follow from a seed, so the same
 * input replays the same reads. File replies are refused with an error.
 */
#pragma once
// A request context whose body arrives in reads of varying sizes, as it would from a socket.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "web/basic_context.h"

namespace orv::fuzz {

class ChoppedContext final : public web::BasicContext {
public:
    ChoppedContext(std::string_view body, std::uint32_t seed) : body_(body), sizes_(seed, 20000) {
        setContentLength(static_cast<std::int64_t>(body.size()));
    }

    asio::awaitable<Result<std::size_t>> readBody(char* buf, std::size_t size) override {
        // The smallest of the three wins: room for 4096, a drawn size of 37 and 10 bytes left give
        // 10. At the end this is 0.
        const std::size_t n = std::min({size, sizes_.next(), body_.size() - pos_});
        std::memcpy(buf, body_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }
    asio::awaitable<Status> replyFile(const std::string&) override { co_return Status::Error("no files here"); }
    asio::awaitable<Status> replyFileFrom(const web::OpenedFile&, std::uint64_t) override {
        co_return Status::Error("no files here");
    }

private:
    // Only a view: the caller's bytes must outlive the context.
    std::string_view body_;
    std::size_t pos_ = 0;
    ReadSizes sizes_;
};

}  // namespace orv::fuzz
