#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "phonewire/device_socket.hpp"

namespace phonewire {

// Operating-system stream sockets as DeviceSockets: TCP connections and unix-domain stream
// connections. Nothing is buffered, so flush completes at once; shutdown closes the sending
// direction and treats "not connected" as done.
DeviceSocketPtr wrap_tcp_socket(asio::ip::tcp::socket socket);
DeviceSocketPtr wrap_unix_socket(asio::local::stream_protocol::socket socket);

}  // namespace phonewire
