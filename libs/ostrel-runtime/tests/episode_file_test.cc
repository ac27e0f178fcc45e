#include "ostrel/runtime/episode_file.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "mcap_read.h"
#include "ostrel/testing/rig.h"
#include "ostrel/testing/temp_dir.h"

namespace ostrel::runtime {
namespace {

using testing::read_mcap;
constexpr std::int64_t kS = 1'000'000'000;

// Holds the file's thread before its first chunk write until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool released = false;

  void hold() {
    std::unique_lock lock(mu);
    if (held) return;
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  bool wait_held() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

class EpisodeFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<EpisodeFile> Create(std::function<void()> before_chunk_write = {}) {
    sidecar::ChunkPolicy policy;
    policy.clock = clock_;
    policy.before_chunk_write_for_testing = std::move(before_chunk_write);
    auto file = EpisodeFile::create({.path = path_,
                                     .space = std::make_shared<const types::ActionSpace>(testing::two_joint_space()),
                                     .policy = std::move(policy)});
    EXPECT_TRUE(file.has_value());
    return file ? std::move(*file) : nullptr;
  }

  // A pass tick with a two-joint action and, when `observed`, observation.
  gate::GateRecord Tick(std::uint64_t tick, bool observed = false) {
    gate::GateRecord r;
    r.t_ns = clock_->stamp_now().first;
    r.tick = tick;
    r.action.emplace();
    r.action->values.assign({0.1 * static_cast<double>(tick), 0.2});
    if (observed) r.proprio.emplace(std::initializer_list<double>{1.0, 2.0});
    return r;
  }

  // A file whose thread is held on writing its first chunk (tick 1, a
  // second old) and whose queue is then filled with ticks from 2 on; the
  // next hand-over finds it full.
  std::unique_ptr<EpisodeFile> CreateHeldAndFull(Gate& gate) {
    auto file = Create([&gate] { gate.hold(); });
    if (!file) return nullptr;
    file->record(Tick(1), parts_);
    clock_->advance(kS);
    file->wake();
    EXPECT_TRUE(gate.wait_held());
    for (std::uint64_t t = 2; t < 2 + EpisodeFile::kQueueSlots; ++t) file->record(Tick(t), parts_);
    EXPECT_EQ(file->messages_dropped(), 0u);
    return file;
  }

  // The gate ticks' sequence numbers in the file, in file order.
  std::vector<std::uint64_t> TickSeqs(const testing::McapFile& file) {
    std::vector<std::uint64_t> seqs;
    for (const auto& chunk : file.decode<v0::ActionChunk>(sidecar::kActionsTopic)) seqs.push_back(chunk.seq());
    return seqs;
  }

  ::ostrel::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "ep.mcap";
  std::shared_ptr<types::ManualClock> clock_ = std::make_shared<types::ManualClock>(10 * kS);
  PartsProprio parts_;
};

// The thread held on its first chunk: the queue fills, and what finds it
// full is dropped and counted at once, never waited for. Once the close
// began nothing is dropped, and finish() waits for everything queued: the
// file holds every tick that was not dropped, in order, and ends whole.
TEST_F(EpisodeFileTest, AFullQueueDropsAndCountsAndTheCloseWaitsForEverythingQueued) {
  Gate gate;
  auto file = CreateHeldAndFull(gate);
  ASSERT_TRUE(file);
  constexpr std::uint64_t kOver = 5;
  const std::uint64_t tick = 2 + EpisodeFile::kQueueSlots;
  for (std::uint64_t i = 0; i < kOver; ++i) file->record(Tick(tick + i, /*observed=*/true), parts_);  // 2 messages each
  EXPECT_FALSE(file->frame(RecordedFrame{.camera = "wrist"}));
  EXPECT_EQ(file->messages_dropped(), 2 * kOver + 1);

  // The close: these wait for room instead.
  file->begin_close();
  const std::uint64_t last = tick + kOver + 3;
  std::thread releaser([&] { gate.release(); });
  for (std::uint64_t t = tick + kOver; t < last; ++t) file->record(Tick(t), parts_);
  ASSERT_TRUE(file->finish({{"wrist", "{}"}}).has_value());
  releaser.join();
  EXPECT_EQ(file->messages_dropped(), 2 * kOver + 1);

  const testing::McapFile read = read_mcap(path_);
  EXPECT_TRUE(read.complete);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t t = 1; t < last; ++t) {
    if (t < tick || t >= tick + kOver) expected.push_back(t);
  }
  EXPECT_EQ(TickSeqs(read), expected);
  EXPECT_TRUE(read.metadata.contains(std::string(sidecar::kCameraFramesMetadata)));
}

// A dropped report would leave the thread's copy of the parts behind the
// reducer's; the next update that reaches the queue brings the reducer's
// parts with it, so observations carry what was reported.
TEST_F(EpisodeFileTest, ObservationsCarryWhatADroppedReportSet) {
  Gate gate;
  auto file = CreateHeldAndFull(gate);
  ASSERT_TRUE(file);

  ProprioReport report{.part = "", .joint_vel = std::vector<double>{7.0, 8.0}, .gripper = 0.5};
  apply_report(parts_, report);  // as the reducer does before handing it over
  file->report(std::move(report), clock_->stamp_now().first, parts_);
  EXPECT_EQ(file->messages_dropped(), 1u);

  file->begin_close();
  std::thread releaser([&] { gate.release(); });
  gate::GateRecord observed = Tick(9000, /*observed=*/true);
  apply_tick(parts_, observed.proprio->span());
  file->record(std::move(observed), parts_);
  ASSERT_TRUE(file->finish({}).has_value());
  releaser.join();

  const auto updates = read_mcap(path_).decode<v0::ObservationUpdate>(sidecar::kObservationsTopic);
  ASSERT_EQ(updates.size(), 1u);
  const v0::ProprioSample& sample = updates[0].proprio();
  EXPECT_EQ(std::vector<double>(sample.joint_pos().begin(), sample.joint_pos().end()), (std::vector<double>{1, 2}));
  EXPECT_EQ(std::vector<double>(sample.joint_vel().begin(), sample.joint_vel().end()), (std::vector<double>{7, 8}));
  EXPECT_EQ(sample.gripper(), 0.5);
}

// A dropped record that carried a new plan hands it to the next record, so
// the ticks after it are attributed to that plan's tag, never to a stale
// one (nor read from a freed plan).
TEST_F(EpisodeFileTest, TheTagOfAPlanWhoseFirstRecordWasDroppedStillReachesTheFile) {
  Gate gate;
  auto file = CreateHeldAndFull(gate);
  ASSERT_TRUE(file);

  auto plan = std::make_shared<const gate::GatePlan>(
      gate::BypassPlan{.provenance = types::ProvenanceTag{.provenance = types::Provenance::teleop()}});
  const types::ProvenanceTag* tag = &std::get<gate::BypassPlan>(*plan).provenance;
  gate::GateRecord carrying = Tick(5000);
  carrying.plan = plan;
  carrying.provenance = tag;
  file->record(std::move(carrying), parts_);
  EXPECT_EQ(file->messages_dropped(), 1u);

  file->begin_close();
  std::thread releaser([&] { gate.release(); });
  gate::GateRecord after = Tick(5001);
  after.provenance = tag;
  plan.reset();  // the file holds the plan now, or nobody does
  file->record(std::move(after), parts_);
  ASSERT_TRUE(file->finish({}).has_value());
  releaser.join();

  const auto chunks = read_mcap(path_).decode<v0::ActionChunk>(sidecar::kActionsTopic);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().seq(), 5001u);
  EXPECT_EQ(chunks.back().provenance().kind(), v0::PROVENANCE_KIND_TELEOP);
  EXPECT_EQ(chunks.front().provenance().kind(), v0::PROVENANCE_KIND_POLICY);
}

}  // namespace
}  // namespace ostrel::runtime
