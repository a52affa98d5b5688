#pragma once
// The server's TLS stream over Beast's TCP stream. OpenSSL reads and writes through a BIO of
// our own: received bytes wait in a buffer that is as large as the peer's last reads needed
// (small while the connection is idle), and encrypted bytes go to the socket straight from one
// string, several records in one write. With OpenSSL's own record buffers released while idle,
// an idle connection keeps a few KiB instead of four record-sized buffers for its whole life.
//
// A write takes at most kSendBatch of plaintext into ciphertext before it sends; it completes
// with less than it was given only when the socket is full, and the ciphertext that did not fit
// leaves at the start of the next write. So a short write tells the caller that the peer reads
// slower than we send, and a peer that stops reading holds at most one batch of ciphertext.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>

#include "web/asio.h"

struct ssl_st;

namespace orv::web {

class TlsStream {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;
    using ErrorCode = boost::system::error_code;

    // Plaintext taken into ciphertext by one write before it goes to the socket.
    static constexpr std::size_t kSendBatch = 32 * 1024;
    // Room of a socket read: the least while reads come in small, doubled while they fill it.
    static constexpr std::size_t kLeastRead = 2 * 1024;
    static constexpr std::size_t kMostRead = 64 * 1024;
    // Writes of several buffers up to this size are joined into one record.
    static constexpr std::size_t kGathered = 4 * 1024;

    // `next` keeps its expiry: a time-out set before the handshake goes on counting.
    TlsStream(boost::beast::tcp_stream next, asio::ssl::context& context);
    TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
        : TlsStream(boost::beast::tcp_stream(std::move(socket)), context) {}
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    ssl_st* native_handle() noexcept { return ssl_; }

    // Whether received bytes wait to be decrypted, so that a read may need no socket read.
    bool hasBuffered() const;
    // What the stream holds now beyond OpenSSL's own state (for tests).
    std::size_t heldBytes() const { return inRoom_ + out_.capacity() + flight_.capacity(); }

    // `initial` holds bytes already read from the socket (the start of the client's hello).
    template <class Token>
    auto async_handshake(asio::ssl::stream_base::handshake_type, asio::const_buffer initial, Token&& token) {
        addInput(initial);
        return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](auto handler) { HandshakeOp<std::decay_t<decltype(handler)>>(std::move(handler), *this); }, token);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](auto handler, asio::mutable_buffer into) {
                ReadOp<std::decay_t<decltype(handler)>>(std::move(handler), *this, into);
            },
            token, firstOf(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](auto handler, const ConstBuffers& from) {
                WriteOp<std::decay_t<decltype(handler)>, ConstBuffers>(std::move(handler), *this, from);
            },
            token, buffers);
    }

    // Sends the close alert, then ends the TCP connection as the WebSocket layer does.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, TlsStream& s, Handler&& handler) {
        s.closeNotify();
        TeardownOp<std::decay_t<Handler>>(std::forward<Handler>(handler), s, role);
    }
    friend void teardown(boost::beast::role_type role, TlsStream& s, ErrorCode& ec) {
        boost::beast::websocket::teardown(role, s.next_.socket(), ec);
    }

    // Internal to the BIO.
    int bioRead(char* to, int size);
    int bioWrite(const char* from, int size);

private:
    enum class Next { done, input, output };
    enum class Wait { none, input, output };

    // Whether the sequence holds more than one buffer; an empty one (a write of nothing, its
    // buffers all empty) holds none, and its first iterator is already its end.
    template <class Buffers>
    static bool severalBuffers(const Buffers& buffers) {
        auto it = asio::buffer_sequence_begin(buffers);
        const auto end = asio::buffer_sequence_end(buffers);
        return it != end && ++it != end;
    }

    template <class Buffers>
    static asio::mutable_buffer firstOf(const Buffers& buffers) {
        for (asio::mutable_buffer b : boost::beast::buffers_range_ref(buffers))
            if (b.size() > 0) return b;
        return {};
    }

    void addInput(asio::const_buffer bytes);
    asio::mutable_buffer inputRoom();
    void received(std::size_t n);
    ErrorCode inputFailed(const ErrorCode& ec) const;
    Next handshakeStep(ErrorCode& ec);
    Next readStep(asio::mutable_buffer into, std::size_t& got, ErrorCode& ec);
    // Encrypts up to `size` bytes; how many were taken.
    std::size_t encrypt(const void* data, std::size_t size, ErrorCode& ec);
    // Sends what the socket takes now; whether ciphertext remains.
    bool sendNow(ErrorCode& ec);
    void reserveOutput(std::size_t plaintext);
    // The ciphertext to send with an asynchronous write (moved out of the way of new records).
    asio::const_buffer takeFlight();
    void landed();
    void closeNotify();
    void releaseIdle();

    template <class Handler>
    class HandshakeOp : public boost::beast::async_base<Handler, executor_type> {
    public:
        HandshakeOp(Handler&& h, TlsStream& s) : boost::beast::async_base<Handler, executor_type>(std::move(h), s.get_executor()), s_(s) {
            (*this)({}, 0, false);
        }
        void operator()(ErrorCode ec, std::size_t n, bool cont = true) {
            if (wait_ == Wait::input) {
                if (ec) return this->complete(cont, s_.inputFailed(ec), std::size_t{0});
                s_.received(n);
            } else if (wait_ == Wait::output) {
                s_.landed();
                if (failed_) return this->complete(cont, failed_, std::size_t{0});
                if (ec || finished_) return this->complete(cont, ec, std::size_t{0});
            }
            wait_ = Wait::none;
            if (failed_) return this->complete(cont, failed_, std::size_t{0});
            const Next next = s_.handshakeStep(ec);
            if (ec) {
                // The alert that says why goes out first, when there is one.
                failed_ = ec;
                if (!s_.hasOutput()) return this->complete(cont, ec, std::size_t{0});
                finished_ = true;
                wait_ = Wait::output;
                return asio::async_write(s_.next_, s_.takeFlight(), std::move(*this));
            }
            finished_ = next == Next::done;
            if (s_.hasOutput()) {  // our flight, or after the last step our first records
                wait_ = Wait::output;
                return asio::async_write(s_.next_, s_.takeFlight(), std::move(*this));
            }
            if (!finished_) {
                wait_ = Wait::input;
                return s_.next_.async_read_some(s_.inputRoom(), std::move(*this));
            }
            this->complete(cont, ec, std::size_t{0});
        }

    private:
        TlsStream& s_;
        Wait wait_ = Wait::none;
        bool finished_ = false;
        ErrorCode failed_;
    };

    template <class Handler>
    class ReadOp : public boost::beast::async_base<Handler, executor_type> {
    public:
        ReadOp(Handler&& h, TlsStream& s, asio::mutable_buffer into)
            : boost::beast::async_base<Handler, executor_type>(std::move(h), s.get_executor()), s_(s), into_(into) {
            (*this)({}, 0, false);
        }
        void operator()(ErrorCode ec, std::size_t n, bool cont = true) {
            if (wait_ == Wait::input) {
                if (ec) {
                    s_.reading_ = false;
                    return this->complete(cont, s_.inputFailed(ec), std::size_t{0});
                }
                s_.received(n);
            }
            wait_ = Wait::none;
            std::size_t got = 0;
            if (s_.readStep(into_, got, ec) == Next::input) {
                // Waiting for the peer: what the last writes grew goes back now.
                s_.reading_ = true;
                s_.releaseIdle();
                wait_ = Wait::input;
                return s_.next_.async_read_some(s_.inputRoom(), std::move(*this));
            }
            s_.reading_ = false;
            this->complete(cont, ec, got);
        }

    private:
        TlsStream& s_;
        asio::mutable_buffer into_;
        Wait wait_ = Wait::none;
    };

    template <class Handler, class ConstBuffers>
    class WriteOp : public boost::beast::async_base<Handler, executor_type> {
    public:
        WriteOp(Handler&& h, TlsStream& s, const ConstBuffers& from)
            : boost::beast::async_base<Handler, executor_type>(std::move(h), s.get_executor()), s_(s), rest_(from) {
            (*this)({}, 0, false);
        }
        void operator()(ErrorCode ec, std::size_t, bool cont = true) {
            if (wait_ == Wait::output) {
                s_.landed();
                if (ec) return this->complete(cont, ec, std::size_t{0});
                if (last_) return done(cont);
            }
            wait_ = Wait::none;
            if (s_.hasOutput()) {  // what the socket did not take last time leaves first
                wait_ = Wait::output;
                return asio::async_write(s_.next_, s_.takeFlight(), std::move(*this));
            }
            // Batch after batch while the socket takes them all.
            for (;;) {
                std::size_t batch = 0;
                const std::size_t total = asio::buffer_size(rest_);
                s_.reserveOutput(std::min(total, kSendBatch));
                if (total <= kGathered && severalBuffers(rest_)) {
                    // Small pieces (a frame's header and its payload) go out as one record.
                    char gathered[kGathered];
                    const std::size_t n = asio::buffer_copy(asio::buffer(gathered), rest_);
                    batch = s_.encrypt(gathered, n, ec);
                    if (ec) return this->complete(cont, ec, std::size_t{0});
                }
                for (asio::const_buffer b : boost::beast::buffers_range_ref(rest_)) {
                    if (batch == total) break;
                    const std::size_t take = std::min(b.size(), kSendBatch - batch);
                    if (take == 0) continue;
                    batch += s_.encrypt(b.data(), take, ec);
                    if (ec) return this->complete(cont, ec, std::size_t{0});
                    if (batch == kSendBatch) break;
                }
                rest_.consume(batch);
                taken_ += batch;
                if (batch == 0) return done(cont);
                const bool left = s_.sendNow(ec);
                if (ec) return this->complete(cont, ec, std::size_t{0});
                if (!left) continue;
                if (asio::buffer_size(rest_) > 0) return done(cont);  // short: the peer holds us back
                // All taken but not all sent: the caller may write nothing more.
                last_ = true;
                wait_ = Wait::output;
                return asio::async_write(s_.next_, s_.takeFlight(), std::move(*this));
            }
        }

    private:
        void done(bool cont) {
            // A reply between reads of a waiting reader (a WebSocket's) keeps no buffer; the
            // pieces of a long reply keep theirs until the next read waits.
            if (s_.reading_) s_.releaseIdle();
            this->complete(cont, ErrorCode{}, taken_);
        }

        TlsStream& s_;
        boost::beast::buffers_suffix<ConstBuffers> rest_;
        std::size_t taken_ = 0;
        Wait wait_ = Wait::none;
        bool last_ = false;
    };

    template <class Handler>
    class TeardownOp : public boost::beast::async_base<Handler, executor_type> {
    public:
        TeardownOp(Handler&& h, TlsStream& s, boost::beast::role_type role)
            : boost::beast::async_base<Handler, executor_type>(std::move(h), s.get_executor()), s_(s), role_(role) {
            if (!s_.hasOutput()) {
                tcp();
                return;
            }
            asio::async_write(s_.next_, s_.takeFlight(), std::move(*this));
        }
        void operator()(ErrorCode, std::size_t) {
            s_.landed();
            tcp();
        }

    private:
        void tcp() {
            boost::beast::websocket::async_teardown(role_, s_.next_.socket(), this->release_handler());
        }
        TlsStream& s_;
        boost::beast::role_type role_;
    };

    bool hasOutput() const { return !flying_ && outAt_ < out_.size(); }

    next_layer_type next_;
    ssl_st* ssl_ = nullptr;
    // Received bytes not yet decrypted: in_[inBegin_, inEnd_) of inRoom_.
    std::unique_ptr<char[]> in_;
    std::size_t inRoom_ = 0;
    std::size_t inBegin_ = 0;
    std::size_t inEnd_ = 0;
    std::size_t nextRoom_ = kLeastRead;
    // Ciphertext to send: out_ from outAt_; flight_ is on its way while flying_.
    std::string out_;
    std::size_t outAt_ = 0;
    std::string flight_;
    bool flying_ = false;
    bool reading_ = false;  // a read waits for the peer
};

}  // namespace orv::web
