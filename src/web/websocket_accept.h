#pragma once
// Internal to the listener: turns the TLS stream of a parsed upgrade request into a WebSocket.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "web/websocket.h"

namespace orv::web {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::buffer_body>;

// Answers the handshake (or, when it is not a valid upgrade, an HTTP error of the WebSocket
// layer's own) and gives the socket. The stream must outlive the WebSocket.
asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(TlsStream& stream,
                                                                     const UpgradeRequest& request);

}  // namespace orv::web
