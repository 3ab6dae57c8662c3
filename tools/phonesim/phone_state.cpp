/*
 * Guards all of a simulated phone's run-time state with one mutex, and each accessor locks it for
 * a single read or update. Connections are tracked only as weak pointers to their cut signals, so
 * a connection that ended on its own simply expires from the list. Cutting takes the whole list
 * under the lock and raises the signals after releasing it, so no signal is raised while the mutex
 * is held.
 */
#include "phone_state.hpp"

namespace phonesim {

bool PhoneState::plugged() const {
  std::lock_guard lock(mutex_);
  return plugged_;
}

void PhoneState::unplug() {
  {
    std::lock_guard lock(mutex_);
    plugged_ = false;
  }
  // Runs after the lock is released; the flag is cleared first so admit_connection refuses new
  // connections before the existing ones are cut.
  cut_connections();
}

bool PhoneState::cut_connections() {
  std::vector<std::weak_ptr<korvane::base::Notify>> connections;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the list under the lock, so each signal is raised at most once even when
    // two callers cut at the same time.
    connections.swap(connections_);
  }
  bool cut_one = false;
  for (const auto& connection : connections) {
    // An expired entry is a connection that already ended; it is neither raised nor counted in the
    // result.
    if (auto cut = connection.lock()) {
      cut->notify();
      cut_one = true;
    }
  }
  return cut_one;
}

void PhoneState::replug() {
  std::lock_guard lock(mutex_);
  plugged_ = true;
}

std::shared_ptr<korvane::base::Notify> PhoneState::admit_connection() {
  std::lock_guard lock(mutex_);
  if (!plugged_) return nullptr;
  // Pruning here keeps the list from growing with every finished connection while the phone stays
  // plugged.
  std::erase_if(connections_, [](const auto& connection) { return connection.expired(); });
  auto cut = std::make_shared<korvane::base::Notify>();
  // Only a weak pointer is kept; the caller's shared pointer keeps the signal alive for as long as
  // the connection runs.
  connections_.push_back(cut);
  return cut;
}

std::optional<bool> PhoneState::developer_mode() const {
  std::lock_guard lock(mutex_);
  return developer_mode_;
}

void PhoneState::set_developer_mode(bool on) {
  std::lock_guard lock(mutex_);
  developer_mode_ = on;
}

std::size_t PhoneState::developer_mode_reveals() const {
  std::lock_guard lock(mutex_);
  return developer_mode_reveals_;
}

void PhoneState::count_developer_mode_reveal() {
  std::lock_guard lock(mutex_);
  ++developer_mode_reveals_;
}

std::vector<ImageMount> PhoneState::image_mounts() const {
  std::lock_guard lock(mutex_);
  return image_mounts_;
}

std::optional<ImageMount> PhoneState::mounted_image() const {
  std::lock_guard lock(mutex_);
  if (image_mounts_.empty()) return std::nullopt;
  return image_mounts_.back();
}

void PhoneState::record_image_mount(ImageMount mount) {
  std::lock_guard lock(mutex_);
  image_mounts_.push_back(std::move(mount));
}

}  // namespace phonesim
