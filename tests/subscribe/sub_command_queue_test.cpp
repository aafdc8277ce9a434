// The stop command of the sub-command queue: what waits before it is dropped
// (the stop releases everything), earlier stops stay, and a running batch
// takes it next.
#include "subscribe/sub_command_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using qx::subscribe::kSubCmdStop;
using qx::subscribe::kSubCmdSubscribe;
using qx::subscribe::kSubCmdUnsubscribe;
using qx::subscribe::SubCmd;
using qx::subscribe::SubCommandQueue;

// The data type is 1 throughout, and the ProgID and parameters stay empty, since these tests look
// only at the command and its topic.
SubCmd Cmd(LONG command, const char16_t* topic) { return SubCmd{command, 1, {}, topic, {}}; }

// Copies the command codes in queue order. It takes the queue's lock itself and holds it until
// return, so do not call it while holding a Locked.
std::vector<LONG> Commands(SubCommandQueue& q) {
  std::vector<LONG> out;
  SubCommandQueue::Locked locked = q.Lock();
  for (const SubCmd& c : locked.Commands()) out.push_back(c.command);
  return out;
}

TEST(SubCommandQueueStop, DropsWaitingCommandsKeepsEarlierStopsAndEmptiesTheTable) {
  SubCommandQueue q;
  {
    SubCommandQueue::Locked locked = q.Lock();
    locked.Mark(u"QX.S.TWSE.2330", 1);
    locked.RealTimeCount() = 1;
  }
  q.Push(Cmd(kSubCmdSubscribe, u"QX.S.TWSE.2330"));
  q.QueueStop();  // an earlier session's stop
  q.Push(Cmd(kSubCmdUnsubscribe, u"QX.S.TWSE.2317"));
  q.Push(Cmd(kSubCmdSubscribe, u"QX.S.TWSE.2303"));
  q.QueueStop();
  // The second stop drops the commands for 2317 and 2303 but not the first stop, which had already
  // dropped the one for 2330.
  EXPECT_EQ(Commands(q), (std::vector<LONG>{kSubCmdStop, kSubCmdStop}));
  EXPECT_EQ(q.PendingStops(), 2);
  EXPECT_EQ(q.Count(), 2u);
  SubCommandQueue::Locked locked = q.Lock();
  EXPECT_FALSE(locked.Contains(u"QX.S.TWSE.2330"));
  EXPECT_EQ(locked.RealTimeCount(), 0);
}

TEST(SubCommandQueueStop, ARunningBatchTakesTheStopNextAndNothingQueuedAfterIt) {
  SubCommandQueue q;
  q.Push(Cmd(kSubCmdSubscribe, u"A"));
  q.Push(Cmd(kSubCmdSubscribe, u"B"));
  const std::uint64_t batch = q.BeginBatch();
  std::optional<SubCmd> first = q.NextOfBatch(batch);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->topic, u"A");
  q.QueueStop();
  q.Push(Cmd(kSubCmdSubscribe, u"C"));  // after the stop: the next batch's
  // A is already taken and the stop dropped B, so the stop itself comes next.
  std::optional<SubCmd> next = q.NextOfBatch(batch);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->command, kSubCmdStop);
  // C is still queued, but it arrived after BeginBatch and so is not handed to this batch; it
  // remains after EndBatch.
  EXPECT_FALSE(q.NextOfBatch(batch));
  q.EndBatch(batch);
  EXPECT_EQ(Commands(q), (std::vector<LONG>{kSubCmdSubscribe}));
}

}  // namespace
