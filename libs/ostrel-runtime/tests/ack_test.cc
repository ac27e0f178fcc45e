#include "ostrel/runtime/ack.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::runtime {
namespace {

using Answer = AckGroup::Answer;

struct AckCase {
  const char* name;
  std::uint32_t expected;
  std::vector<std::optional<const char*>> answers;  // none: accepted
  // The answer index that completes the group (-1: none), and its ack.
  int completes_at;
  bool accepted;
  const char* reason;
};

TEST(AckGroupTest, OneAckAfterTheLastAnswerWithTheFirstRejection) {
  const AckCase cases[] = {
      {"single acceptance", 1, {std::nullopt}, 0, true, ""},
      {"grant accepted, engage rejected", 2, {std::nullopt, "engage outside RUNNING (E7)"}, 1, false,
       "engage outside RUNNING (E7)"},
      {"rejection first, then acceptance", 2, {"engage outside RUNNING (E7)", std::nullopt}, 1, false,
       "engage outside RUNNING (E7)"},
      {"later rejections are discarded", 3, {std::nullopt, "first", "second"}, 2, false, "first"},
      {"a third answer to a completed group yields nothing", 2, {std::nullopt, std::nullopt, "late"}, 1, true, ""},
      {"incomplete group yields nothing", 3, {std::nullopt, "no"}, -1, false, ""},
  };
  for (const AckCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto group = AckGroup::create("d-1", c.expected);
    for (int i = 0; i < static_cast<int>(c.answers.size()); ++i) {
      const auto& a = c.answers[i];
      std::optional<v0::DirectiveAck> ack = group->record(a ? Answer::rejected(*a) : Answer::accepted());
      ASSERT_EQ(ack.has_value(), i == c.completes_at) << "answer " << i;
      if (ack) {
        EXPECT_EQ(ack->directive_id(), "d-1");
        EXPECT_EQ(ack->accepted(), c.accepted);
        EXPECT_EQ(ack->reason(), c.reason);
      }
    }
  }
}

TEST(AckGroupTest, ConcurrentAnswersCompleteTheGroupExactlyOnce) {
  constexpr int kAnswers = 64;
  auto group = AckGroup::create("d-2", kAnswers);
  std::atomic<int> acks{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAnswers; ++i) {
    threads.emplace_back([&, i] {
      if (group->record(i == 5 ? Answer::rejected("bad") : Answer::accepted())) acks.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(acks.load(), 1);
}

TEST(AckGroupTest, GroupOnlyWithTheAcksFeatureAndADirectiveId) {
  EXPECT_EQ(ack_group(false, "d-3", 2), nullptr);
  EXPECT_EQ(ack_group(true, std::nullopt, 2), nullptr);
  auto group = ack_group(true, "d-3", 2);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->directive_id(), "d-3");
  EXPECT_FALSE(group->record(Answer::accepted()));
  EXPECT_TRUE(group->record(Answer::accepted()));
}

}  // namespace
}  // namespace ostrel::runtime
