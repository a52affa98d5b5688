#pragma once
// The one way into Asio for the whole program. Boost 1.74's Asio uses std::exchange without
// including <utility>, which g++ 12 in C++20 mode does not pull in on its own, so <utility>
// must come first. Only the light coroutine and io_context parts live here; the TLS stream,
// the HTTP parser and the serializer stay in the few .cpp files that need them.

#include <utility>

// g++ 12 takes the frame recycling's sized operator delete for a mismatch with the
// allocation and warns in every coroutine; plain new and delete cost little here.
#ifndef BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING
#define BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING
#endif

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// Every module of the program spells it asio::.
namespace orv {
namespace asio = boost::asio;
}  // namespace orv
