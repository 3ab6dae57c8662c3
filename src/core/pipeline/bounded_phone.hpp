#pragma once

#include <chrono>
#include <memory>

#include "base/clock.hpp"
#include "core/pipeline/phone_link.hpp"

namespace korvane::core::pipeline {

// How long the preparation waits on the phone for one step before it gives the step up. A phone
// answers each step (a lockdown service connection, a tunnel with its own attempts, one image
// mounter exchange, the instruments connection) in a second or two; one that answers nothing
// would otherwise hold the session in `connecting` for good.
struct PhoneWaitLimits {
  base::Duration step = std::chrono::seconds(15);
  // The mount uploads the image and may first wait for Apple's signing service, which has
  // limits of its own (15 s to connect, 60 s to answer).
  base::Duration image_mount = std::chrono::minutes(2);
};

// `phone` with every operation that waits on the phone bounded, and so are the operations of
// the tunnels and image mounters it opens. An operation that outlasts its limit is cancelled and
// fails with a timeout, which the preparation treats like any dropped connection.
std::shared_ptr<PhoneLink> bounded_phone_link(std::shared_ptr<PhoneLink> phone, std::shared_ptr<base::Clock> clock,
                                              PhoneWaitLimits limits);

}  // namespace korvane::core::pipeline
