// Task<T> is a coroutine on the program's event loop. Only the light awaitable header is
// pulled in here; sockets and timers stay in the sources.
#pragma once

#include <utility>  // must precede the Asio headers with Boost 1.74 and GCC 12

#include <boost/asio/awaitable.hpp>

namespace lumo::httpext {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace lumo::httpext
