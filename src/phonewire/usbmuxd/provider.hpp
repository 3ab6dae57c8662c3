#pragma once

#include "phonewire/provider.hpp"
#include "phonewire/usbmuxd/address.hpp"

namespace phonewire::usbmuxd {

// A phone reached through the multiplexer daemon. Holds no connection and caches nothing:
// every call opens its own daemon connection with `tag`.
class UsbmuxdProvider final : public DeviceProvider {
 public:
  UsbmuxdProvider(UsbmuxdAddress addr, std::uint32_t tag, std::string udid, std::uint32_t device_id, std::string label)
      : addr_(std::move(addr)), tag_(tag), udid_(std::move(udid)), device_id_(device_id), label_(std::move(label)) {}

  std::string debug() const override;
  asio::awaitable<PhonewireResult<DeviceConnection>> connect(std::uint16_t port) const override;
  const std::string& label() const override { return label_; }
  asio::awaitable<PhonewireResult<pairing::PairingFile>> get_pairing_file() const override;

  const UsbmuxdAddress& addr() const { return addr_; }
  std::uint32_t tag() const { return tag_; }
  const std::string& udid() const { return udid_; }
  std::uint32_t device_id() const { return device_id_; }

 private:
  UsbmuxdAddress addr_;
  std::uint32_t tag_;
  std::string udid_;
  std::uint32_t device_id_;
  std::string label_;
};

}  // namespace phonewire::usbmuxd
