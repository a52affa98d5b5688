#include "web/tlsstream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace orv::web {
namespace {

// Ciphertext buffers kept between writes: a small reply's worth; a larger one goes back.
constexpr std::size_t kKeptOutput = 4 * 1024;

TlsStream& streamOf(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

int bioRead(BIO* bio, char* to, int size) {
    BIO_clear_retry_flags(bio);
    const int n = streamOf(bio).bioRead(to, size);
    if (n == 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    return n;
}

int bioWrite(BIO* bio, const char* from, int size) {
    BIO_clear_retry_flags(bio);
    return streamOf(bio).bioWrite(from, size);
}

long bioCtrl(BIO*, int cmd, long, void*) {
    // OpenSSL flushes after each flight; the bytes leave when the stream sends them.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// One method table for the process, made on first use and never changed.
const BIO_METHOD* bioMethod() {
    static const BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvanelkt stream");
        if (m == nullptr || BIO_meth_set_read(m, bioRead) != 1 || BIO_meth_set_write(m, bioWrite) != 1 ||
            BIO_meth_set_ctrl(m, bioCtrl) != 1 || BIO_meth_set_create(m, bioCreate) != 1)
            throw std::bad_alloc();
        return m;
    }();
    return method;
}

boost::system::error_code sslError() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return asio::ssl::error::stream_truncated;
    return {static_cast<int>(e), asio::error::get_ssl_category()};
}

}  // namespace

TlsStream::TlsStream(boost::beast::tcp_stream next, asio::ssl::context& context) : next_(std::move(next)) {
    ssl_ = SSL_new(context.native_handle());
    if (ssl_ == nullptr) throw std::bad_alloc();
    BIO* bio = BIO_new(bioMethod());
    if (bio == nullptr) {
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
    ErrorCode ec;
    next_.socket().non_blocking(true, ec);  // for sendNow; asynchronous operations do not mind
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

bool TlsStream::hasBuffered() const { return inBegin_ < inEnd_ || SSL_pending(ssl_) > 0; }

int TlsStream::bioRead(char* to, int size) {
    const std::size_t n = std::min(inEnd_ - inBegin_, static_cast<std::size_t>(size));
    if (n == 0) return 0;
    std::memcpy(to, in_.get() + inBegin_, n);
    inBegin_ += n;
    return static_cast<int>(n);
}

int TlsStream::bioWrite(const char* from, int size) {
    out_.append(from, static_cast<std::size_t>(size));
    return size;
}

void TlsStream::addInput(asio::const_buffer bytes) {
    if (bytes.size() == 0) return;
    const asio::mutable_buffer room = inputRoom();
    if (room.size() < bytes.size()) {
        std::unique_ptr<char[]> bigger(new char[inEnd_ + bytes.size()]);
        std::memcpy(bigger.get(), in_.get(), inEnd_);
        in_ = std::move(bigger);
        inRoom_ = inEnd_ + bytes.size();
    }
    std::memcpy(in_.get() + inEnd_, bytes.data(), bytes.size());
    inEnd_ += bytes.size();
}

asio::mutable_buffer TlsStream::inputRoom() {
    if (inBegin_ == inEnd_) {
        inBegin_ = inEnd_ = 0;
    } else if (inBegin_ > 0) {
        std::memmove(in_.get(), in_.get() + inBegin_, inEnd_ - inBegin_);
        inEnd_ -= inBegin_;
        inBegin_ = 0;
    }
    // A read that filled its room asks for twice as much; one that did not, for the least.
    const std::size_t room = std::max(nextRoom_, inEnd_ + 1);
    if (room != inRoom_) {
        std::unique_ptr<char[]> fresh(new char[room]);
        if (inEnd_ > 0) std::memcpy(fresh.get(), in_.get(), inEnd_);
        in_ = std::move(fresh);
        inRoom_ = room;
    }
    return asio::buffer(in_.get() + inEnd_, inRoom_ - inEnd_);
}

void TlsStream::received(std::size_t n) {
    inEnd_ += n;
    nextRoom_ = inEnd_ == inRoom_ ? std::min(inRoom_ * 2, kMostRead) : kLeastRead;
}

TlsStream::ErrorCode TlsStream::inputFailed(const ErrorCode& ec) const {
    // The peer's end of TCP without its close alert: as Asio's own TLS stream reports it.
    if (ec == asio::error::eof && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0)
        return asio::ssl::error::stream_truncated;
    return ec;
}

TlsStream::Next TlsStream::handshakeStep(ErrorCode& ec) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return Next::done;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) return Next::input;
    ec = sslError();
    return Next::done;
}

TlsStream::Next TlsStream::readStep(asio::mutable_buffer into, std::size_t& got, ErrorCode& ec) {
    got = 0;
    if (into.size() == 0) return Next::done;
    ERR_clear_error();
    const std::size_t size = std::min<std::size_t>(into.size(), std::numeric_limits<int>::max());
    if (SSL_read_ex(ssl_, into.data(), size, &got) == 1) return Next::done;
    switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_WANT_READ:
        return Next::input;
    case SSL_ERROR_ZERO_RETURN:
        ec = asio::error::eof;
        return Next::done;
    default:
        ec = sslError();
        return Next::done;
    }
}

std::size_t TlsStream::encrypt(const void* data, std::size_t size, ErrorCode& ec) {
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, data, size, &written) != 1) {
        ec = sslError();
        return 0;
    }
    return written;
}

void TlsStream::reserveOutput(std::size_t plaintext) {
    // Past a record, room for a whole batch at once: one buffer for all of a long reply
    // rather than one of each size on its way there.
    if (plaintext >= 16 * 1024) plaintext = kSendBatch;
    // A record adds its header, tag and type to each 16 KiB.
    const std::size_t records = plaintext / (16 * 1024) + 1;
    out_.reserve(out_.size() + plaintext + records * 64);
}

bool TlsStream::sendNow(ErrorCode& ec) {
    while (outAt_ < out_.size()) {
        ErrorCode sendError;
        const std::size_t n =
            next_.socket().write_some(asio::buffer(out_.data() + outAt_, out_.size() - outAt_), sendError);
        if (sendError == asio::error::would_block || sendError == asio::error::try_again) break;
        if (sendError) {
            ec = sendError;
            return true;
        }
        outAt_ += n;
    }
    if (outAt_ < out_.size()) return true;
    out_.clear();
    outAt_ = 0;
    return false;
}

asio::const_buffer TlsStream::takeFlight() {
    // The string itself goes on its way; new records start a fresh one.
    flight_.clear();
    flight_.swap(out_);
    const std::size_t at = outAt_;
    outAt_ = 0;
    flying_ = true;
    return asio::buffer(flight_.data() + at, flight_.size() - at);
}

void TlsStream::landed() {
    // A flight follows a full socket: its buffer is not kept for a peer that may not read on.
    flying_ = false;
    flight_.clear();
    if (flight_.capacity() > kKeptOutput) std::string().swap(flight_);
}

void TlsStream::closeNotify() {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

void TlsStream::releaseIdle() {
    if (out_.empty() && out_.capacity() > kKeptOutput) std::string().swap(out_);
    if (!flying_ && flight_.capacity() > kKeptOutput) std::string().swap(flight_);
}

}  // namespace orv::web
