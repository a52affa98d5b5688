// The one translation unit that instantiates Beast's HTTP parser. A connection's requests are
// served by one template over its stream: the TLS stream in service (after listener.cpp has
// admitted the connection and done its handshake), the plain TCP stream for fuzzing and tests
// (the bytes after TLS).

#include "web/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
// g++ with the sanitizers and optimisation takes Beast's empty optional content length for an
// uninitialised read; the parser's code is fine, so only this header is exempted.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "web/basic_context.h"
#include "web/bodydeadline.h"
#include "base/fault.h"
#include "web/filereply.h"
#include "web/serving.h"
#include "web/websocket_accept.h"

namespace orv::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Parser = http::request_parser<http::buffer_body>;
using ErrorCode = boost::system::error_code;

// Room before the first piece for the status line and headers.
constexpr std::size_t kHeadroom = 4 * 1024;
constexpr std::size_t kJoinedBody = 4 * 1024 * 1024;
constexpr std::uint64_t kMaxDrain = 256 * 1024;  // unread body skipped to keep a connection
constexpr std::size_t kBodyReadRoom = 32 * 1024;
// Reads of a request header: the first of each request takes this much, later ones the
// buffer's free room (as Beast's own reader), at most kReadPiece.
constexpr std::size_t kHeaderRead = 4096;
constexpr std::size_t kReadPiece = 64 * 1024;
// The lingering close after a reply whose request body was left unread, as nginx does it:
// discard what the client still sends for at most this long in all, and this long without
// data, whatever its size.
constexpr auto kLingerTotal = std::chrono::seconds(30);
constexpr auto kLingerQuiet = std::chrono::seconds(5);
constexpr std::size_t kLingerPiece = 16 * 1024;
constexpr std::size_t kServingText = 200;  // of a request's path in a fault report

bool sameText(std::string_view a, std::string_view b) {
    return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

std::string_view view(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// Header text from handlers never breaks the response apart.
std::string headerText(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return out;
}

std::string httpDate() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// A short error reply for requests that never reach the engine.
std::string errorReply(int status) {
    std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
    std::string body = std::to_string(status) + " " + reason;
    return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Parses what the buffer holds. Beast's field container cannot hold a field name or value of
// 64 KiB or more and throws for one (in a header or a chunked body's trailer); that comes back
// as header_limit, so it is answered as a header over the total limit is: 431 and a close.
std::size_t putChecked(Parser& parser, asio::const_buffer bytes, ErrorCode& ec) {
    try {
        return parser.put(bytes, ec);
    } catch (const std::length_error&) {
        ec = http::error::header_limit;
        return 0;
    }
}

// One read into the buffer's free room; not a coroutine of its own, so a read costs no frame.
template <class Stream>
auto readSome(Stream& stream, beast::flat_buffer& buffer, std::size_t atLeast, ErrorCode& ec) {
    const std::size_t room = std::max(atLeast, beast::read_size(buffer, kReadPiece));
    return stream.async_read_some(buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
}

// One request over the connection's stream.
template <class Stream>
class StreamContext final : public BasicContext {
public:
    StreamContext(Stream& stream, beast::flat_buffer& buffer, Parser& parser, const ServerOptions& options,
                  const LoginMark& loginMark)
        : stream_(stream), buffer_(buffer), parser_(parser), options_(options), loginMark_(loginMark) {}

    void markLoggedIn() override {
        if (loginMark_.passed) loginMark_.passed();
    }
    void markLoginFailed() override {
        if (loginMark_.failed) loginMark_.failed();
    }

    bool init(std::string peerIp, std::uint16_t peerPort) {
        auto& req = parser_.get();
        setMethod(std::string(req.method_string()));
        bool ok = setTarget(std::string(req.target()));
        std::string host;
        for (const auto& field : req) {
            if (field.name() == http::field::host) {
                if (host.empty()) host = std::string(field.value());
                continue;
            }
            mutableRequestHeaders().add(std::string(field.name_string()), std::string(field.value()));
        }
        setHost(std::move(host));
        setPeer(std::move(peerIp), peerPort);
        // A body whose last transfer coding is not chunked has no length that can be known
        // (RFC 9112, 6.3): refused and the connection closed, never read as no body.
        if (req.count(http::field::transfer_encoding) != 0 && !parser_.chunked()) ok = false;
        if (parser_.chunked())
            setContentLength(-1);
        else
            setContentLength(static_cast<std::int64_t>(parser_.content_length().value_or(0)));
        setOverTls(true);
        FormLimits limits;
        limits.tempDir = options_.tempDir;
        limits.budget = options_.bodyBudget;
        limits.spillBudget = options_.spillBudget;
        setFormLimits(std::move(limits));
        expectContinue_ = req.version() >= 11 && !parser_.is_done() &&
                          sameText(view(req[http::field::expect]), "100-continue");
        return ok;
    }

    asio::awaitable<Result<std::size_t>> readBody(char* buf, std::size_t size) override {
        if (parser_.is_done() || size == 0) co_return std::size_t{0};
        if (broken_ || readFailed_) co_return Status::Error("request body broke off");
        ErrorCode ec;
        if (expectContinue_) {
            expectContinue_ = false;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                broken_ = true;
                co_return Status::Error("connection failed: " + ec.message());
            }
        }
        // The parser reads no more than the buffer's free room (at least 512 bytes) at a
        // time; with room for a whole TLS record each read gives a record's worth of body.
        if (buffer_.capacity() < kBodyReadRoom) buffer_.reserve(kBodyReadRoom);
        for (;;) {
            auto& body = parser_.get().body();
            body.data = buf;
            body.size = size;
            // Bytes already read from the socket are parsed at once: going through an
            // asynchronous read for them would hand the request to another thread of the
            // pool for every piece of the body.
            std::size_t fromBuffer = 0;
            if (buffer_.size() > 0) {
                fromBuffer = putChecked(parser_, buffer_.data(), ec);
                buffer_.consume(fromBuffer);
                if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
            }
            std::size_t got = size - body.size;
            body.data = nullptr;
            body.size = 0;
            if (!ec && fromBuffer == 0 && got == 0 && !parser_.is_done()) {
                // The parser waits for a whole chunk line or trailer, which Beast does not
                // bound: one as long as the header limit is refused like a header.
                if (buffer_.size() >= options_.maxHeaderBytes) {
                    ec = http::error::header_limit;
                } else {
                    bodyDeadline().waitBegins();
                    buffer_.commit(co_await readSome(stream_, buffer_, 0, ec));
                    bodyDeadline_->waitEnds();
                    if (ec && bodyDeadline_->expired()) bodyTimedOut_ = true;
                    if (!ec) continue;  // parsed on the next turn
                }
            }
            if (ec) {
                // The reply may still go out, but the connection ends after it.
                readFailed_ = true;
                if (ec == http::error::header_limit) fieldsTooLarge_ = true;
                if (bodyTimedOut_) co_return Status::Error("request body broke off: no byte within the time-out");
                co_return Status::Error("request body broke off: " + ec.message());
            }
            bodyRead_ += got;
            if (got > 0) co_return got;
            if (parser_.is_done()) co_return std::size_t{0};
        }
    }

    bool bodyAtHand() const override {
        if (parser_.is_done()) return true;
        if (buffer_.size() > 0) return true;
        if constexpr (requires { stream_.hasBuffered(); })
            if (stream_.hasBuffered()) return true;
        ErrorCode ec;
        return beast::get_lowest_layer(stream_).socket().available(ec) > 0 && !ec;
    }

    asio::awaitable<Status> replyFile(const std::string& path) override {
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

    asio::awaitable<Status> replyFileFrom(const OpenedFile& file, std::uint64_t offset) override {
        if (replyBegun()) co_return Status::Error("reply already begun");
        if (!file.isOpen()) co_return Status::Error("file not open");
        const std::uint64_t length = offset < file.size() ? file.size() - offset : 0;
        if (length == 0) {
            // Nothing to stream: the headers wait for the handler's last ones.
            reply(200, "", "");
            co_return Status::Ok();
        }
        FilePlan plan;
        plan.contentLength = length;
        if (method() != "HEAD") plan.body.push_back({"", offset, length, true});
        co_return co_await sendPlan(file, plan);
    }

    asio::awaitable<Result<std::unique_ptr<WebSocket>>> upgradeWebSocket() override {
        if (replyBegun()) co_return Status::Error("websocket: reply already begun");
        if (!originAllowed(header("Origin"), host())) {
            reply(403, "text/plain; charset=utf-8", "Forbidden\n");
            co_return Status::Error("websocket: request origin not allowed by Upgrader.CheckOrigin");
        }
        // From here the connection is the WebSocket's: nothing else is written on it, it
        // carries no further request, and it keeps no time-out.
        beast::get_lowest_layer(stream_).expires_never();
        beginStreamedReply(101);
        broken_ = true;
        // Frames sent in the same write as the request are already in the buffer; the buffer
        // itself is not kept for the session.
        std::string early(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.consume(buffer_.size());
        buffer_.shrink_to_fit();
        auto ws = co_await acceptWebSocket(stream_, parser_.get(), std::move(early));
        parser_.get().clear();  // the request's fields were copied at the start
        co_return ws;
    }

    // Sends what reply() kept, or an empty 200 when the handler gave nothing.
    asio::awaitable<bool> sendPending() {
        if (streaming_) broken_ = true;  // a fault in the middle of a file
        if (broken_) co_return false;
        if (fieldsTooLarge_ && (replyPending() || !replyBegun())) {
            // A trailer too large: answered as a header would be, whatever the handler made
            // of the failed read.
            clearPendingReply();
            const std::string text = errorReply(431);
            co_return co_await write(text);
        }
        if (bodyTimedOut_ && (replyPending() || !replyBegun())) {
            // The body stopped coming: answered so, whatever the handler made of it.
            clearPendingReply();
            const std::string text = errorReply(408);
            co_return co_await write(text);
        }
        if (!replyBegun()) reply(replyStatus(), "", "");
        if (!replyPending()) co_return true;
        clearPendingReply();
        const std::string& body = replyBody();
        std::string head = headerBlock(replyStatus(), body.size());
        const bool withBody = bodyAllowed(replyStatus()) && method() != "HEAD" && !body.empty();
        // The body joins the head in one write, so that a small reply leaves in one record
        // (two writes would wait on the peer's delayed acknowledgement); only a very large
        // body goes out as a write of its own.
        if (withBody && body.size() <= kJoinedBody) {
            head += body;
            co_return co_await write(head);
        }
        if (!co_await write(head)) co_return false;
        co_return !withBody || co_await write(body);
    }

    // Whether the connection can carry the next request.
    asio::awaitable<bool> finish() {
        if (broken_ || readFailed_ || !keepAlive_) co_return false;
        if (parser_.is_done()) co_return true;
        if (!drainable()) co_return false;
        std::array<char, 16 * 1024> scratch;
        std::uint64_t skipped = 0;
        while (skipped <= kMaxDrain) {
            Result<std::size_t> got = co_await readBody(scratch.data(), scratch.size());
            if (!got.ok()) co_return false;
            if (got.value() == 0) co_return true;
            skipped += got.value();
        }
        co_return false;
    }

private:
    // An unread body is skipped when it is small; one that the client holds back for a
    // "100 Continue" that never came is not.
    bool drainable() const {
        if (expectContinue_) return false;
        if (contentLength() < 0) return true;
        auto total = parser_.content_length();
        return !total || *total - bodyRead_ <= kMaxDrain;
    }

    std::string headerBlock(int status, std::uint64_t length) {
        auto& req = parser_.get();
        keepAlive_ = req.keep_alive() && !readFailed_ && drainable();
        for (const auto& v : responseHeaders().values("Connection"))
            if (sameText(v, "close")) keepAlive_ = false;
        std::string out = req.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        out += std::to_string(status);
        out += ' ';
        out += std::string(http::obsolete_reason(static_cast<http::status>(status)));
        out += "\r\n";
        for (const auto& [name, value] : responseHeaders().all()) {
            if (sameText(name, "Content-Length") || sameText(name, "Connection") ||
                sameText(name, "Transfer-Encoding"))
                continue;
            out += headerText(name);
            out += ": ";
            out += headerText(value);
            out += "\r\n";
        }
        if (!responseHeaders().has("Date")) out += "Date: " + httpDate() + "\r\n";
        if (bodyAllowed(status)) out += "Content-Length: " + std::to_string(length) + "\r\n";
        if (!keepAlive_)
            out += "Connection: close\r\n";
        else if (req.version() == 10)
            out += "Connection: keep-alive\r\n";
        out += "\r\n";
        return out;
    }

    // Carries out a file reply's plan. The status line leaves with the first piece read, so a
    // file that cannot be read at all can still be answered by the handler.
    asio::awaitable<Status> sendPlan(const OpenedFile& file, const FilePlan& plan) {
        std::string pending = headerBlock(plan.status, plan.contentLength);
        ReadAhead ahead(kHeadroom);
        bool begun = false;
        auto begin = [&] {
            if (begun) return;
            begun = true;
            beginStreamedReply(plan.status);
            streaming_ = true;
        };
        for (const BodyPiece& piece : plan.body) {
            if (!piece.fromFile) {
                pending += piece.text;
                countBodyBytes(piece.text.size());
                continue;
            }
            std::uint64_t at = piece.first;
            std::uint64_t left = piece.length;
            while (left > 0) {
                // Room before the file bytes for the status line, headers and part headers, so
                // that they leave in the same write as the first bytes of the piece.
                char* const data = ahead.buffer() + kHeadroom;
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, ahead.size()));
                Result<std::size_t> got = file.readAt(at, data, want);
                if (!got.ok() || got.value() == 0) {
                    // Once the status has left, the promised length cannot be kept.
                    if (begun) broken_ = true;
                    streaming_ = false;
                    co_return got.ok() ? Status::Error("file shorter than announced") : got.status();
                }
                const std::size_t n = got.value();
                begin();
                if (pending.size() > kHeadroom) {
                    if (!co_await write(pending)) co_return Status::Error("connection failed");
                    pending.clear();
                }
                char* const from = data - pending.size();
                std::memcpy(from, pending.data(), pending.size());
                const std::size_t total = pending.size() + n;
                // One write, then more only while the headers have not all left: a short write
                // means the socket is full, and what the peer did not take is read again later
                // rather than held.
                std::size_t written = 0;
                do {
                    std::optional<std::size_t> w = co_await writeSome(from + written, total - written);
                    if (!w) co_return Status::Error("connection failed");
                    written += *w;
                } while (written < pending.size());
                const std::size_t sent = written - pending.size();
                pending.clear();
                countBodyBytes(sent);
                at += sent;
                left -= sent;
                ahead.sent(sent == n);
            }
        }
        begin();
        if (!pending.empty() && !co_await write(pending)) co_return Status::Error("connection failed");
        streaming_ = false;
        co_return Status::Ok();
    }

    // One write of the stream: what it took, none when the connection failed.
    asio::awaitable<std::optional<std::size_t>> writeSome(const char* data, std::size_t size) {
        ErrorCode ec;
        const std::size_t n = co_await stream_.async_write_some(asio::buffer(data, size),
                                                                asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            broken_ = true;
            co_return std::nullopt;
        }
        co_return n;
    }

    asio::awaitable<bool> write(std::string_view bytes) {
        ErrorCode ec;
        co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) broken_ = true;
        co_return !ec;
    }

    Stream& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    const ServerOptions& options_;
    const LoginMark& loginMark_;
    std::uint64_t bodyRead_ = 0;
    bool expectContinue_ = false;
    bool broken_ = false;      // the reply cannot be completed
    bool readFailed_ = false;  // the request body broke off or was malformed
    bool streaming_ = false;
    bool keepAlive_ = true;
    bool fieldsTooLarge_ = false;  // in the trailer of a chunked body

    // The body's time-out, made when a read first has to wait for the peer.
    BodyDeadline& bodyDeadline() {
        if (!bodyDeadline_)
            bodyDeadline_.emplace(stream_.get_executor(), options_.bodyTimeout, [this] {
                ErrorCode ignored;
                beast::get_lowest_layer(stream_).socket().cancel(ignored);
            });
        return *bodyDeadline_;
    }
    std::optional<BodyDeadline> bodyDeadline_;
    bool bodyTimedOut_ = false;
};

// Reads until the request header is parsed (or fails to parse).
template <class Stream>
asio::awaitable<ErrorCode> readHeader(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
    ErrorCode ec;
    for (;;) {
        if (buffer.size() > 0) {
            buffer.consume(putChecked(parser, buffer.data(), ec));
            if (ec == http::error::need_more)
                ec = {};
            else if (ec || parser.is_header_done())
                co_return ec;
        }
        buffer.commit(co_await readSome(stream, buffer, parser.got_some() ? 0 : kHeaderRead, ec));
        if (ec == asio::error::eof)
            co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
        if (ec) co_return ec;
    }
}

// The requests of one connection, from its first header on (the caller has started the
// header time-out). `serving` names the request in progress for a fault report.
template <class Stream>
asio::awaitable<void> serveRequests(Stream& stream, Engine& engine, const ServerOptions& options,
                                    const Peer& peer, const LoginMark& loginMark, std::string& serving) {
    beast::tcp_stream& tcpStream = beast::get_lowest_layer(stream);
    ErrorCode ec;
    beast::flat_buffer buffer;
    for (bool firstRequest = true;; firstRequest = false) {
        serving.clear();
        if (!firstRequest) {
            // Waiting for the next request of a kept-alive connection has no time limit;
            // its header does, from its first byte. An idle connection keeps no more than
            // the piece of that first read.
            tcpStream.expires_never();
            if (buffer.size() == 0) {
                if (buffer.capacity() > kHeaderRead) buffer.shrink_to_fit();
                std::size_t got = co_await stream.async_read_some(
                    buffer.prepare(kHeaderRead), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                buffer.commit(got);
            }
            tcpStream.expires_after(options.headerTimeout);
        }
        Parser parser;
        parser.header_limit(options.maxHeaderBytes);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        ec = co_await readHeader(stream, buffer, parser);
        tcpStream.expires_never();
        if (ec) {
            int status = 0;
            if (ec == http::error::header_limit)
                status = 431;
            else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message)
                status = 400;
            if (status != 0) {
                std::string text = errorReply(status);
                co_await asio::async_write(stream, asio::buffer(text),
                                           asio::redirect_error(asio::use_awaitable, ec));
                co_await lingerClose(tcpStream);
            }
            co_return;
        }

        if (loginMark.request) loginMark.request(true);
        StreamContext<Stream> context(stream, buffer, parser, options, loginMark);
        const bool valid = context.init(peer.ip, peer.port);
        serving = context.method() + " " + context.path().substr(0, kServingText);
        if (!valid) {
            std::string text = errorReply(400);
            co_await asio::async_write(stream, asio::buffer(text),
                                       asio::redirect_error(asio::use_awaitable, ec));
            co_await lingerClose(tcpStream);
            co_return;
        }
        co_await engine.dispatch(context);
        if (!co_await context.sendPending()) co_return;
        if (!co_await context.finish()) {
            co_await lingerClose(tcpStream);
            co_return;
        }
        if (loginMark.request) loginMark.request(false);
    }
}

}  // namespace

// After a reply with the request body unread: half-closes, then reads and discards what the
// client still sends, for at most kLingerTotal in all and kLingerQuiet without data, so that a
// client that sends its whole body before it reads gets our reply instead of a reset. The raw
// TCP bytes are discarded (nothing is decrypted) through one small piece.
asio::awaitable<void> lingerClose(beast::tcp_stream& tcpStream) {
    using Clock = std::chrono::steady_clock;
    ErrorCode ec;
    tcpStream.socket().shutdown(tcp::socket::shutdown_send, ec);
    const Clock::time_point end = Clock::now() + kLingerTotal;
    std::unique_ptr<char[]> scratch(new char[kLingerPiece]);
    for (Clock::time_point now = Clock::now(); now < end && !ec; now = Clock::now()) {
        tcpStream.expires_after(std::min<Clock::duration>(kLingerQuiet, end - now));
        co_await tcpStream.async_read_some(asio::buffer(scratch.get(), kLingerPiece),
                                           asio::redirect_error(asio::use_awaitable, ec));
    }
    tcpStream.expires_never();
    tcpStream.socket().close(ec);
}

std::string servingText(const char* what, const Peer& peer, const std::string& serving) {
    std::string out = std::string(what) + " from " + peer.text();
    if (!serving.empty()) out += ", " + serving;
    return out;
}

asio::awaitable<void> serveTlsRequests(TlsStream& stream, Engine& engine, const ServerOptions& options,
                                       const Peer& peer, const LoginMark& loginMark, std::string& serving) {
    co_await serveRequests(stream, engine, options, peer, loginMark, serving);
}

asio::awaitable<void> serveConnection(tcp::socket socket, Engine& engine, const ServerOptions& options) {
    const Peer peer = peerOf(socket);
    std::string serving;
    try {
        PlainStream stream(std::move(socket));
        stream.expires_after(options.headerTimeout);
        co_await serveRequests(stream, engine, options, peer, LoginMark{}, serving);
    } catch (...) {
        reportFault(servingText("connection", peer, serving), std::current_exception());
    }
}

}  // namespace orv::web