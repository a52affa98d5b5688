#pragma once
// Internal to the listener: turns the stream of a parsed upgrade request into a WebSocket.

#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "web/tlsstream.h"
#include "web/websocket.h"

namespace orv::web {

// The bytes after TLS, for fuzzing and tests (see serveConnection).
using PlainStream = boost::beast::tcp_stream;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::buffer_body>;

// Answers the handshake (or, when it is not a valid upgrade, an HTTP error of the WebSocket
// layer's own) and gives the socket. `early` holds the bytes that the HTTP reader had already
// read past the request: they are the WebSocket's first bytes. The stream must outlive the
// WebSocket.
asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(TlsStream& stream,
                                                                     const UpgradeRequest& request,
                                                                     std::string early);
asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(PlainStream& stream,
                                                                     const UpgradeRequest& request,
                                                                     std::string early);

}  // namespace orv::web
