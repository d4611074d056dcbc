// One forwarded connection: dial the local address and splice the two streams
// (stream_splice.h: half-closes pass on both ways). Private to the client namespace.
#pragma once

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace lumo::ssh {
class Channel;
}  // namespace lumo::ssh

namespace lumo::client {

// handle runs on the channel's executor. description names the forward in log records.
boost::asio::awaitable<void> handle(std::shared_ptr<ssh::Channel> channel, std::string localAddress,
                                    std::string description);

}  // namespace lumo::client
