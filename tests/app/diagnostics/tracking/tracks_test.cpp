/*
 * Tests the per-phone tracks kept in a DeviceTracks map by UDID. count_attempt numbers attempts
 * and episodes, and track_snapshot reads a track without changing it. sync_device_tracks makes the
 * map follow each device listing, keeping USB phones only and marking which were present at the
 * first listing. Times are offsets from one fixed wall time.
 */
#include <gtest/gtest.h>

#include "app/diagnostics/tracking/tracks.hpp"

namespace korvane::app::diagnostics::tracking {
namespace {

using core::device::DeviceRow;
using core::device::Transport;
using failures::FailureTrigger;
using std::chrono::seconds;

const base::WallTime start{seconds{1'700'000'000}};

// Only udid and transport are set; the tracks read nothing else from a row here.
DeviceRow listed(std::string udid, Transport transport = Transport::usb) {
  DeviceRow row;
  row.udid = std::move(udid);
  row.transport = transport;
  return row;
}

TEST(PhoneTracking, AttemptsCountAndUserStartedAttemptsOpenEpisodes) {
  DeviceTracks tracks;
  struct Step {
    FailureTrigger trigger;
    std::uint32_t attempt;
    std::uint32_t episode;
  };
  // Every trigger counts an attempt, but only open and reconnect move to a new episode. The opens
  // give episodes 1 and 2, rebuild and command stay in 2, reconnect makes 3 and plug_in stays
  // there.
  for (const Step step : {Step{FailureTrigger::open, 1, 1}, {FailureTrigger::open, 2, 2}, {FailureTrigger::rebuild, 3, 2},
                          {FailureTrigger::command, 4, 2}, {FailureTrigger::reconnect, 5, 3},
                          {FailureTrigger::plug_in, 6, 3}}) {
    // The track was made by the first call at start + 7 s with no listing, so it shows no time
    // since plug-in and was never seen at a poll.
    const TrackSnapshot snapshot = count_attempt(tracks, "A", step.trigger, start + seconds{7});
    EXPECT_EQ(snapshot.attempt, step.attempt);
    EXPECT_EQ(tracks.at("A").episode, step.episode);
    EXPECT_EQ(snapshot.seconds_since_plug_in, 0u);
    EXPECT_EQ(snapshot.seen_at_first_poll, false);
  }
}

TEST(PhoneTracking, SnapshotsNeitherCountNorCreate) {
  DeviceTracks tracks;
  EXPECT_EQ(track_snapshot(tracks, "A", start), TrackSnapshot{});
  EXPECT_TRUE(tracks.empty());

  // A track made by the listing at start shows 90 s at start + 90 and was seen at the first poll.
  bool listing_seen = false;
  const std::vector<DeviceRow> rows = {listed("A")};
  sync_device_tracks(tracks, listing_seen, rows, start);
  // Listed but never attempted: no attempt number yet.
  EXPECT_EQ(track_snapshot(tracks, "A", start + seconds{90}), (TrackSnapshot{90, std::nullopt, true}));
  // From here on, snapshots carry attempt 1.
  count_attempt(tracks, "A", FailureTrigger::open, start + seconds{91});
  EXPECT_EQ(track_snapshot(tracks, "A", start + seconds{95}), (TrackSnapshot{95, 1, true}));
  // A clock set back reads as no time at all.
  EXPECT_EQ(track_snapshot(tracks, "A", start - seconds{5}).seconds_since_plug_in, 0u);
}

TEST(PhoneTracking, ListingsKeepTracksForUsbPhonesOnly) {
  DeviceTracks tracks;
  bool listing_seen = false;
  // A phone counted before any listing was not seen at the first poll.
  count_attempt(tracks, "early", FailureTrigger::open, start);
  const std::vector<DeviceRow> first = {listed("early"), listed("before_start"), listed("wifi", Transport::network)};
  // The first listing sets listing_seen; phones that appear in later listings are marked as not
  // seen at the first poll.
  sync_device_tracks(tracks, listing_seen, first, start + seconds{1});
  EXPECT_TRUE(listing_seen);
  EXPECT_FALSE(tracks.at("early").seen_at_first_poll);
  EXPECT_TRUE(tracks.at("before_start").seen_at_first_poll);
  // A network-only phone never gets a track.
  EXPECT_FALSE(tracks.contains("wifi"));

  // Plugged in later: not seen at the first poll. Switched to network only: track dropped.
  const std::vector<DeviceRow> second = {listed("early"), listed("before_start", Transport::network), listed("later")};
  sync_device_tracks(tracks, listing_seen, second, start + seconds{2});
  EXPECT_FALSE(tracks.at("later").seen_at_first_poll);
  EXPECT_FALSE(tracks.contains("before_start"));
  // Listing a phone again keeps its track and its attempt count.
  EXPECT_EQ(tracks.at("early").attempts, 1u);

  // Unplugged and plugged in again: a fresh track, counters and reported pairs from zero.
  tracks.at("early").reports = 20;
  tracks.at("early").reported.insert({1, 42});
  // The empty listing at 3 s is what removes the track, so the relisted phone starts again at
  // episode 1 with first_seen at start + 4 s.
  sync_device_tracks(tracks, listing_seen, std::vector<DeviceRow>{}, start + seconds{3});
  EXPECT_TRUE(tracks.empty());
  const std::vector<DeviceRow> back = {listed("early")};
  sync_device_tracks(tracks, listing_seen, back, start + seconds{4});
  const DeviceTrack& fresh = tracks.at("early");
  EXPECT_EQ(fresh.attempts, 0u);
  EXPECT_EQ(fresh.episode, 1u);
  EXPECT_EQ(fresh.reports, 0u);
  EXPECT_TRUE(fresh.reported.empty());
  EXPECT_EQ(fresh.first_seen, start + seconds{4});
}

}  // namespace
}  // namespace korvane::app::diagnostics::tracking
