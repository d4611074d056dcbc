// A forwarded channel as a stream that a server of this process serves in place of a socket
// (httpext::ByteStream). Every call and the channel's last reference run on the channel's
// executor, the SSH loop, which alone touches the channel: at once when made there, else
// posted to it. Completions run there too, never inside the call that started them.
#pragma once

#include <memory>

#include "httpext/byte_stream.h"

namespace lumo::ssh {
class Channel;
}  // namespace lumo::ssh

namespace lumo::client {

[[nodiscard]] std::unique_ptr<httpext::ByteStream> MakeChannelStream(std::shared_ptr<ssh::Channel> channel);

}  // namespace lumo::client
