#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include <asio/awaitable.hpp>

#include "phonewire/device_socket.hpp"
#include "phonewire/error.hpp"
#include "phonewire/services/dvt/message.hpp"

namespace phonewire::services::dvt {

// Bytes one frame may carry after its header.
inline constexpr std::size_t kMaxFrameLength = std::size_t{16} << 20;
// Bytes one message may carry once its fragments are joined.
inline constexpr std::size_t kMaxMessageSize = std::size_t{32} << 20;
// Frames, header-only ones included, that one message may take.
inline constexpr std::size_t kMaxFramesPerMessage = 4096;

// Reads frames until one message is complete, joins the bodies of its fragments and decodes
// it. The message's header is that of its last frame; `channel` is left as it came on the wire.
asio::awaitable<std::expected<Message, PhonewireError>> read_dtx_message(DeviceSocket& socket);
// The same, joining the bodies in `body`, a buffer the caller keeps from message to message so
// that small messages are read without allocating (one grown past 64 KiB is let go).
asio::awaitable<std::expected<Message, PhonewireError>> read_dtx_message(DeviceSocket& socket, ByteVector& body);

}  // namespace phonewire::services::dvt
