#pragma once
// What a handler sees of one HTTP request and how it answers. The listener implements it over
// a TLS stream; tests implement it in memory, so handlers run without sockets.
//
// Handlers are coroutines on the service's io_context. Reading the body and sending files
// suspend; everything else is plain.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "web/asio.h"
#include "web/websocket.h"

namespace orv::web {

class OpenedFile;  // web/filereply.h

// Header names compare without regard to case; order of arrival is kept.
class Headers {
public:
    void add(std::string name, std::string value);
    void set(std::string name, std::string value);  // replaces every value of that name
    void erase(std::string_view name);
    // First value, or "" when the header is absent.
    std::string get(std::string_view name) const;
    bool has(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// One file part of a multipart form: small ones in memory, larger ones in a temporary file
// that is removed when the request ends.
struct UploadedFile {
    std::string fieldName;
    std::string fileName;  // reduced to its last path element
    std::string contentType;
    std::int64_t size = 0;
    std::string data;      // when held in memory
    std::string tempPath;  // when spilled to disk; "" otherwise
    // Copies the part's bytes to path (created or truncated).
    Status saveTo(const std::string& path) const;
};

// Whether a form's file parts are kept (uploads) or read past and dropped (every other route).
enum class FileParts { Drop, Keep };

class Context {
public:
    virtual ~Context() = default;

    // ---- request ----
    virtual const std::string& method() const = 0;
    virtual const std::string& target() const = 0;  // path and query as sent (escaped)
    virtual const std::string& path() const = 0;    // decoded path, no query
    // Every header except Host, which the server keeps apart (see host()).
    virtual const Headers& requestHeaders() const = 0;
    virtual const std::string& host() const = 0;
    std::string header(std::string_view name) const { return requestHeaders().get(name); }
    // URL-decoded query value, first of its name, "" when absent.
    virtual std::string query(std::string_view key) const = 0;
    virtual bool hasQuery(std::string_view key) const = 0;
    // Peer address of the TCP connection (forwarding headers are never consulted).
    virtual const std::string& peerIp() const = 0;
    virtual std::uint16_t peerPort() const = 0;
    // Declared Content-Length; -1 for a body of undeclared length (chunked).
    virtual std::int64_t contentLength() const = 0;
    virtual bool overTls() const = 0;

    // Parses the body as a URL-encoded or multipart form (once; later calls return the first
    // outcome). Kept file parts stay in memory up to 32 MiB and go on in temporary files;
    // dropped ones are read past without being stored anywhere.
    virtual asio::awaitable<Status> parseForm(FileParts files) = 0;
    // Body form values only (never the query string); first value, "" when absent.
    // Valid after parseForm().
    virtual std::optional<std::string> postFormValue(std::string_view key) const = 0;
    virtual const UploadedFile* formFile(std::string_view field) const = 0;

    // Raw body stream, for receivers that must not hold the body in memory. Gives the number
    // of bytes read, 0 at the end of the body. Not usable after parseForm() and vice versa.
    virtual asio::awaitable<Result<std::size_t>> readBody(char* buf, std::size_t size) = 0;
    // Whether the next readBody has bytes at hand rather than waiting on the peer; a guess,
    // false when unsure. Receivers that hold bytes back write them out before a wait.
    virtual bool bodyAtHand() const { return false; }

    // The user name of the request's valid login, known from its headers before the body is
    // read; without one its body counts as a stranger's in the body budgets (web/form.h).
    virtual void setBodyLogin(std::string user) { (void)user; }

    // The request passed the login check: its connection is then a phone's, which is never
    // closed to make room for a new connection (web/connections.h).
    virtual void markLoggedIn() {}
    // The request failed the login check: its connection, unless it passed one before, is
    // among the first to make room for a new one.
    virtual void markLoginFailed() {}

    // ---- reply ----
    virtual Headers& responseHeaders() = 0;
    // A complete reply with a body held in memory.
    virtual void reply(int status, std::string_view contentType, std::string body) = 0;
    // Streams a file from disk in pieces with byte ranges, conditional requests (modification
    // time only) and HEAD; headers set before (Content-Disposition, Content-Type) go out with
    // it. A file that cannot be opened gets a 404, 403 or 500 text reply and an error.
    virtual asio::awaitable<Status> replyFile(const std::string& path) = 0;
    // Streams an opened file from `offset` to its end as a 200 reply with the headers set
    // before, with no ranges or conditions. An error while replyBegun() is still false means
    // that nothing went out (the handler may still answer); after that, the connection ends.
    virtual asio::awaitable<Status> replyFileFrom(const OpenedFile& file, std::uint64_t offset) = 0;
    // True once the status line may have left (a fault can then no longer become a 500).
    virtual bool replyBegun() const = 0;
    virtual int replyStatus() const = 0;
    // Bytes of response body written so far (the counting writer).
    virtual std::uint64_t bodyBytesWritten() const = 0;

    // Takes the connection over as a WebSocket (RFC 6455, no subprotocol, no compression).
    // A request whose Origin host differs from its Host gets 403; a request that is no valid
    // upgrade gets the WebSocket layer's HTTP error. Either way the error is given back.
    virtual asio::awaitable<Result<std::unique_ptr<WebSocket>>> upgradeWebSocket() {
        co_return Status::Error("websocket: not available on this connection");
    }
};

using Handler = std::function<asio::awaitable<void>(Context&)>;

}  // namespace orv::web
