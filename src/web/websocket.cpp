// The one translation unit that instantiates Beast's WebSocket stream.

#include "web/websocket_accept.h"

#include "base/logtext.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace orv::web {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Takes over the stream of an upgrade request as a WebSocket, and decides whether the request's
// Origin fits its Host. Both acceptWebSocket overloads lead to one accept template, which builds a
// BeastWebSocket, runs the handshake on it and hands it out only on success. Beast's reads pass
// through WithEarlyBytes, which gives the leftover bytes before it touches the network, while
// writes go straight to the stream. The stream is held by reference throughout, so it has to
// outlive the socket.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The connection's stream, giving first the bytes that the HTTP reader had already taken past
// the upgrade request (a client may send its first frames in the same write as the request).
template <class Next>
class WithEarlyBytes {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    WithEarlyBytes(Next& next, std::string early) : next_(next), early_(std::move(early)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }

    template <class MutableBuffers, class ReadHandler>
    auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
        return asio::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
            [this](auto h, const MutableBuffers& into) {
                // Once the early bytes are used up, reads go straight to the stream with no extra
                // copy.
                if (early_.empty()) {
                    next_.async_read_some(into, std::move(h));
                    return;
                }
                // buffer_copy stops at the smaller of the two sizes: with 10 early bytes and room
                // for 4, n is 4 and the other 6 wait for the next read.
                const std::size_t n = asio::buffer_copy(into, asio::buffer(early_));
                early_.erase(0, n);
                // erase keeps the string's capacity; the swap gives the memory back for the rest
                // of the session.
                if (early_.empty()) std::string().swap(early_);
                // The handler is posted, not called here: Asio's contract forbids completing
                // inside the initiating function, and Beast's read loop could otherwise re-enter
                // itself.
                asio::post(next_.get_executor(),
                           beast::bind_front_handler(std::move(h), boost::system::error_code{}, n));
            },
            handler, buffers);
    }

    template <class ConstBuffers, class WriteHandler>
    auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
        return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
    }

    // Beast finds teardown and async_teardown by argument-dependent lookup on the type of its next
    // layer, so this wrapper has to supply both. They pass the call to the real stream, which
    // knows how to shut itself down.
    friend void teardown(beast::role_type role, WithEarlyBytes& s, boost::system::error_code& ec) {
        using websocket::teardown;
        teardown(role, s.next_, ec);
    }
    template <class TeardownHandler>
    friend void async_teardown(beast::role_type role, WithEarlyBytes& s, TeardownHandler&& handler) {
        using websocket::async_teardown;
        async_teardown(role, s.next_, std::forward<TeardownHandler>(handler));
    }

private:
    Next& next_;
    std::string early_;
};

template <class Stream>
class BeastWebSocket final : public WebSocket {
public:
    BeastWebSocket(Stream& stream, std::string early) : ws_(stream, std::move(early)) {
        ws_.read_message_max(kMaxMessage);
        // Each message goes out as one frame instead of being split at the write buffer's size.
        ws_.auto_fragment(false);
        // No time-outs and no server pings: the phone's own pings drive the session.
        websocket::stream_base::timeout none{};
        none.handshake_timeout = websocket::stream_base::none();
        none.idle_timeout = websocket::stream_base::none();
        none.keep_alive_pings = false;
        ws_.set_option(none);
        // A default-constructed option leaves the extension disabled for the server role, so a
        // client's offer of it is not taken up.
        ws_.set_option(websocket::permessage_deflate{});  // no compression offered
    }

    asio::awaitable<Status> accept(const UpgradeRequest& request) {
        boost::system::error_code ec;
        // The request is already parsed, so Beast only answers it and does not read it from the
        // stream again. redirect_error puts a failure into ec instead of throwing from co_await.
        co_await ws_.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Status::Error("websocket: " + ec.message());
        co_return Status::Ok();
    }

    asio::awaitable<Result<std::string>> read() override {
        // A read that failed midway can leave part of a message behind, and async_read appends to
        // what the buffer holds.
        buffer_.clear();
        boost::system::error_code ec;
        co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // A message that is too long makes Beast send close 1009 itself.
            if (ec == websocket::error::closed) {
                // The reason is the peer's text and goes into the log: a line break in it
                // would start a line of the peer's making.
                const std::string reason = logText(ws_.reason().reason.c_str());
                co_return Status::Error("websocket: close " + std::to_string(ws_.reason().code) + " " + reason);
            }
            co_return Status::Error("websocket: " + ec.message());
        }
        // Copied out first, because the next two lines release the bytes.
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.clear();
        buffer_.shrink_to_fit();  // idle sessions keep no message buffer
        co_return text;
    }

    asio::awaitable<Status> write(std::string_view text) override {
        ws_.text(true);
        boost::system::error_code ec;
        // The buffer only points at the caller's characters, so they must stay alive until this
        // completes. Beast allows one write in flight at a time, so callers must await one before
        // starting the next.
        co_await ws_.async_write(asio::buffer(text.data(), text.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Status::Error("websocket: " + ec.message());
        co_return Status::Ok();
    }

    asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
        // Nothing is sent when the handshake never finished or the connection is already closed.
        if (!ws_.is_open()) co_return;
        boost::system::error_code ec;
        // The reason must fit in 123 bytes: a control frame carries at most 125, and the code
        // takes two.
        websocket::close_reason why(static_cast<websocket::close_code>(code),
                                  beast::string_view(reason.data(), reason.size()));
        co_await ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
    }

private:
    websocket::stream<WithEarlyBytes<Stream>> ws_;
    beast::flat_buffer buffer_;
};

template <class Stream>
asio::awaitable<Result<std::unique_ptr<WebSocket>>> accept(Stream& stream, const UpgradeRequest& request,
                                                           std::string early) {
    auto ws = std::make_unique<BeastWebSocket<Stream>>(stream, std::move(early));
    Status accepted = co_await ws->accept(request);
    if (!accepted.ok()) co_return accepted;
    co_return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace

bool originAllowed(std::string_view origin, std::string_view host) {
    if (origin.empty()) return true;
    // scheme "://" authority [path]
    const auto scheme = origin.find("://");
    // This also refuses the literal "null" that browsers send for an opaque origin.
    if (scheme == std::string_view::npos) return false;
    std::string_view authority = origin.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    return lowerAscii(authority) == lowerAscii(host);
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(TlsStream& stream,
                                                                     const UpgradeRequest& request,
                                                                     std::string early) {
    // This is no coroutine itself: it returns accept's awaitable, which starts only when awaited,
    // so stream and request must still be alive then.
    return accept(stream, request, std::move(early));
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(PlainStream& stream,
                                                                     const UpgradeRequest& request,
                                                                     std::string early) {
    return accept(stream, request, std::move(early));
}

}  // namespace orv::web
