/*
 * Implements RawConnection over a blocking IPv4 socket to the loopback address. send writes every
 * byte or fails. read_some polls once and appends what arrives to received_, and read_until and
 * wait_for_end loop over read_some against one deadline. websocket_frame builds only a client
 * frame header.
 */
#include "raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::shell::testing {

RawConnection::RawConnection(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the socket out of any child process the test starts.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // With fd_ at -1, connected() reports false and the destructor does not close it again.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a SIGPIPE that would
    // end the test run.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // An interrupted send is retried; a zero or any other error ends with false.
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    // A partial send drops the bytes that went and loops on the rest.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<long> RawConnection::read_some(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  // A timeout and a poll error both give nothing.
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buffer[4096];
  const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
  if (got > 0) received_.append(buffer, static_cast<std::size_t>(got));
  return got < 0 ? 0 : got;  // a reset ends the stream too
}

bool RawConnection::read_until(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Text already in received_ from earlier reads is found before any read, so the call returns
  // true at once.
  while (received_.find(text) == std::string::npos) {
    // The time left is worked out again on each pass, so the reads together never pass the
    // timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto got = read_some(left);
    // After a timeout or the end of the stream, the last read may still have brought the text, so
    // it is looked for once more.
    if (!got || *got == 0) return received_.find(text) != std::string::npos;
  }
  return true;
}

bool RawConnection::wait_for_end(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto got = read_some(left);
    if (!got) return false;
    // Data that arrived is appended and the loop reads on; only 0, the end of the stream, returns
    // true.
    if (*got == 0) return true;
  }
}

std::string websocket_frame(bool fin, unsigned opcode, std::uint64_t payload_size) {
  std::string frame;
  // The first byte holds FIN in 0x80 and the opcode in the low four bits, so fin with opcode 1
  // gives 0x81.
  frame += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
  if (payload_size < 126) {
    // The 0x80 bit marks the frame as masked; sizes below 126 fit in the rest of this byte.
    frame += static_cast<char>(0x80 | payload_size);
  } else if (payload_size <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    // A size of 300 gives the marker 126, then the bytes 0x01 and 0x2C.
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((payload_size >> shift) & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    // Larger sizes take the marker 127 and eight size bytes, highest first.
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload_size >> shift) & 0xFF);
  }
  // The frame ends at the mask key, so the caller appends the payload bytes itself.
  frame += std::string(4, '\0');  // mask key
  return frame;
}

}  // namespace korvane::shell::testing
