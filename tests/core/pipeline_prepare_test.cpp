#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/pipeline/prepare.hpp"
#include "session_fakes.hpp"
#include "support/async_test.hpp"

namespace korvane::core::testing {
namespace {

using namespace std::chrono_literals;
using korvane::testing::run_until_idle;

// Runs prepare_device against a scripted phone and records what it published.
struct PipelineHarness {
  asio::io_context io;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<PhoneScript> script = std::make_shared<PhoneScript>();
  session::StateCell cell = session::new_state_cell();
  session::StateWriter writer{cell};
  std::vector<session::ConnectStage> stages;
  std::shared_ptr<DiskImageStage> disk_image_stage = unavailable_disk_image_stage();
  observe::ObserveRecord record;
  std::optional<DeviceResult<PreparedDevice>> result;

  PipelineHarness() { script->clock = clock; }

  void start() {
    PrepareInput input{
        .phone = std::make_shared<FakePhone>(script),
        .ddi_folders = {},
        .ddi_source = nullptr,
        .disk_image_stage = disk_image_stage,
        .state = &writer,
        .clock = clock,
        .executor = io.get_executor(),
        .observe = observe::Observe{record},
    };
    auto watch = cell.subscribe();
    asio::co_spawn(
        io,
        [this, input = std::move(input)]() mutable -> asio::awaitable<void> {
          result = co_await prepare_device(std::move(input));
        },
        asio::detached);
    run_until_idle(io);
  }
};

TEST(PreparePipeline, PhoneWithDeveloperServicesTakesTheShortPath) {
  PipelineHarness p;
  p.start();
  ASSERT_TRUE(p.result);
  ASSERT_TRUE(*p.result);
}

}  // namespace
}  // namespace korvane::core::testing
