#pragma once
// The parts of a request context that do not depend on where the bytes come from: request
// fields, query, forms (parsed through readBody) and the in-memory reply. The TLS listener and
// the in-memory test context both build on it.

#include "web/context.h"
#include "web/filereply.h"
#include "web/form.h"
#include "web/url.h"

namespace orv::web {

class BasicContext : public Context {
public:
    const std::string& method() const override { return method_; }
    const std::string& target() const override { return target_; }
    const std::string& path() const override { return path_; }
    const Headers& requestHeaders() const override { return requestHeaders_; }
    const std::string& host() const override { return host_; }
    std::string query(std::string_view key) const override;
    bool hasQuery(std::string_view key) const override;
    const std::string& peerIp() const override { return peerIp_; }
    std::uint16_t peerPort() const override { return peerPort_; }
    std::int64_t contentLength() const override { return contentLength_; }
    bool overTls() const override { return overTls_; }

    asio::awaitable<Status> parseForm(FileParts files) override;
    std::optional<std::string> postFormValue(std::string_view key) const override;
    const UploadedFile* formFile(std::string_view field) const override;
    void setBodyLogin(std::string user) override { bodyLogin_ = std::move(user); }

    Headers& responseHeaders() override { return responseHeaders_; }
    // The first reply wins; later calls are ignored, as the first may already be on its way.
    void reply(int status, std::string_view contentType, std::string body) override;
    bool replyBegun() const override { return replyBegun_; }
    int replyStatus() const override { return status_; }
    std::uint64_t bodyBytesWritten() const override { return bodyBytes_; }

    // The body that reply() kept, for the writer; empty after a file reply.
    const std::string& replyBody() const { return replyBody_; }
    // True when reply() set the reply and it has not been sent yet.
    bool replyPending() const { return replyPending_; }

protected:
    // False when the path holds a malformed escape.
    bool setTarget(std::string target);
    void setMethod(std::string method) { method_ = std::move(method); }
    Headers& mutableRequestHeaders() { return requestHeaders_; }
    void setHost(std::string host) { host_ = std::move(host); }
    void setPeer(std::string ip, std::uint16_t port) {
        peerIp_ = std::move(ip);
        peerPort_ = port;
    }
    void setContentLength(std::int64_t n) { contentLength_ = n; }
    void setOverTls(bool tls) { overTls_ = tls; }
    void setFormLimits(FormLimits limits) { formLimits_ = std::move(limits); }

    // For streamed replies: the status line is about to leave.
    void beginStreamedReply(int status) {
        status_ = status;
        replyBegun_ = true;
    }
    void countBodyBytes(std::uint64_t n) { bodyBytes_ += n; }
    // The headers that a file reply's plan sets and removes.
    void applyFilePlanHeaders(const FilePlan& plan);
    // The plan of a file reply to this request; the handler's Content-Type, when none was
    // set, becomes application/octet-stream.
    FilePlan planFor(const OpenedFile& file);
    void clearPendingReply() { replyPending_ = false; }

private:
    std::string method_ = "GET";
    std::string target_ = "/";
    std::string path_ = "/";
    QueryValues query_;
    Headers requestHeaders_;
    std::string host_;
    std::string peerIp_;
    std::uint16_t peerPort_ = 0;
    std::int64_t contentLength_ = 0;
    bool overTls_ = true;

    FormLimits formLimits_;
    std::string bodyLogin_;
    bool formParsed_ = false;
    Status formStatus_;
    FormData form_;

    Headers responseHeaders_;
    int status_ = 200;
    bool replyBegun_ = false;
    bool replyPending_ = false;
    std::string replyBody_;
    std::uint64_t bodyBytes_ = 0;
};

}  // namespace orv::web
