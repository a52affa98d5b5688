#pragma once
// The HTTPS client of the cloud service: POST only, certificate verification always on, one
// time-out for the whole exchange, a bounded reply body and TCP keep-alive on every
// connection. Trusted roots are the system's plus, when configured, the extra root of
// Settings::caFile.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "base/status.h"

namespace orv::cloud {

// The cloud service answers with small JSON objects; a longer reply body fails the call, so
// a broken service cannot make the program hold more than this per call.
inline constexpr std::size_t kMaxReplyBody = 1u << 20;

// TCP keep-alive: seconds of silence before the first probe and between probes (the number
// of probes is the system's), so a vanished peer is noticed within a few minutes.
inline constexpr long kKeepAliveIdleSeconds = 15;
inline constexpr long kKeepAliveIntervalSeconds = 15;

struct HttpHeader {
    std::string name;  // sent in the canonical capitalisation ("Content-Type")
    std::string value;
};

struct HttpReply {
    long status = 0;
    std::string body;
};

// "content-type" -> "Content-Type": each hyphen-separated word upper-case first, lower after.
std::string canonicalHeaderName(std::string_view name);

// URL-encoded form of the fields in ascending order of name ("a=1&b=x+y").
std::string formEncode(std::vector<std::pair<std::string, std::string>> fields);

class HttpClient {
public:
    enum class Reuse { no, yes };

    // With Reuse::yes, connections are kept and shared by every call of this client (calls
    // may run on several threads at once); with Reuse::no every call connects afresh.
    HttpClient(const Settings& settings, Reuse reuse,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // POSTs the body with the given headers ("Content-Length" is set from the body). Any
    // reply is a result whatever its status; only a transport failure (no connection, TLS
    // failure, time-out) is an error, whose message is the transport's own text, and a reply
    // body over kMaxReplyBody.
    Result<HttpReply> post(const std::string& url, const std::vector<HttpHeader>& headers,
                           std::string_view body) const;

private:
    struct Shared;
    std::string caFile_;
    Reuse reuse_;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<Shared> shared_;  // connection cache, only with Reuse::yes
};

}  // namespace orv::cloud
