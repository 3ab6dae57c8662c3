#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async/notify.hpp"
#include "image_mounter.hpp"

namespace phonesim {

// What changes about one simulated phone while the simulator runs: whether it is plugged in,
// the connections made to it, its Developer Mode switch and its mounted disk images. Safe to use from any thread.
class PhoneState {
 public:
  bool plugged() const;
  // Takes the phone away: every live connection is cut and no new one is admitted until
  // replug().
  void unplug();
  void replug();
  // Cuts every live connection, plugged or not; returns whether there was one.
  bool cut_connections();
  // Admits a connection to the phone: the returned signal is raised when the phone is
  // unplugged, and the connection must then end. None while the phone is unplugged.
  std::shared_ptr<korvane::base::Notify> admit_connection();

  // The Developer Mode status set at run time, if any.
  std::optional<bool> developer_mode() const;
  void set_developer_mode(bool on);
  // Requests to reveal the Developer Mode setting received so far.
  std::size_t developer_mode_reveals() const;
  void count_developer_mode_reveal();

  // The images mounted so far, oldest first; the last one is the phone's mounted image.
  std::vector<ImageMount> image_mounts() const;
  std::optional<ImageMount> mounted_image() const;
  void record_image_mount(ImageMount mount);

 private:
  mutable std::mutex mutex_;
  bool plugged_ = true;
  std::vector<std::weak_ptr<korvane::base::Notify>> connections_;
  std::optional<bool> developer_mode_;
  std::size_t developer_mode_reveals_ = 0;
  std::vector<ImageMount> image_mounts_;
};

}  // namespace phonesim
