// The host's journal and log keep only their newest entries: numbering,
// per-kind counts and waiting go on across what was dropped.
#include "sim/host/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/utf.h"
#include "sim/host/host_control.h"

namespace {

using sim::host::Journal;
using sim::host::JournalEntry;
using sim::host::JournalKind;

JournalEntry Make(JournalKind kind, int n) {
  JournalEntry e;
  e.kind = kind;
  e.text = qx::Utf8ToUtf16(std::to_string(n));
  return e;
}

std::vector<std::u16string> Texts(const std::vector<JournalEntry>& entries) {
  std::vector<std::u16string> out;
  for (const JournalEntry& e : entries) out.push_back(e.text);
  return out;
}

TEST(Journal, KeepsTheNewestEntriesAndCountsEveryOne) {
  Journal j;
  j.SetCapacity(3);
  for (int n = 1; n <= 7; ++n) j.Append(Make(n % 2 ? JournalKind::WriteLog : JournalKind::SubscribeTopic, n));
  EXPECT_EQ(7u, j.LastSeq());
  EXPECT_EQ(3u, j.Size());
  EXPECT_EQ(4u, j.Dropped());
  EXPECT_EQ((std::vector<std::u16string>{u"5", u"6", u"7"}), Texts(j.Entries()));
  // After a mark inside the kept range, before it, and at the end.
  EXPECT_EQ((std::vector<std::u16string>{u"7"}), Texts(j.Entries(6)));
  EXPECT_EQ((std::vector<std::u16string>{u"5", u"6", u"7"}), Texts(j.Entries(2)));
  EXPECT_TRUE(j.Entries(7).empty());
  EXPECT_EQ((std::vector<std::u16string>{u"5", u"7"}), Texts(j.Entries(JournalKind::WriteLog)));
  EXPECT_EQ(4u, j.Count(JournalKind::WriteLog));
  EXPECT_EQ(3u, j.Count(JournalKind::SubscribeTopic));
  EXPECT_EQ(0u, j.Count(JournalKind::Connect));
  const std::vector<JournalEntry> kept = j.Entries();
  EXPECT_EQ(5u, kept.front().seq);
  EXPECT_EQ(7u, kept.back().seq);

  // Shrinking drops the oldest at once; Clear keeps the numbering only.
  j.SetCapacity(1);
  EXPECT_EQ((std::vector<std::u16string>{u"7"}), Texts(j.Entries()));
  EXPECT_EQ(6u, j.Dropped());
  j.Clear();
  EXPECT_EQ(0u, j.Size());
  EXPECT_EQ(0u, j.Dropped());
  EXPECT_EQ(0u, j.Count(JournalKind::WriteLog));
  EXPECT_EQ(8u, j.Append(Make(JournalKind::Connect, 8)));
  EXPECT_EQ(1u, j.Capacity());
}

TEST(Journal, WaitForLooksAtEachKeptEntryOnceAcrossDrops) {
  Journal j;
  j.SetCapacity(2);
  for (int n = 1; n <= 5; ++n) j.Append(Make(JournalKind::WriteLog, n));
  // Already there, and a mark older than the kept range.
  auto found = j.WaitFor([](const JournalEntry& e) { return e.text == u"4"; }, 0, 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(4u, found->seq);
  EXPECT_FALSE(j.WaitFor([](const JournalEntry& e) { return e.text == u"2"; }, 0));  // dropped
  EXPECT_FALSE(j.WaitFor([](const JournalEntry& e) { return e.text == u"4"; }, 0, 4));

  // Arriving later, while the ring turns over underneath the waiter.
  std::thread writer([&] {
    for (int n = 6; n <= 40; ++n) j.Append(Make(n == 40 ? JournalKind::Connect : JournalKind::WriteLog, n));
  });
  found = j.WaitFor([](const JournalEntry& e) { return e.kind == JournalKind::Connect; }, 10000, 5);
  writer.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(u"40", found->text);
  EXPECT_EQ(40u, found->seq);
}

TEST(HostLog, KeepsTheNewestLinesAndCountsEveryOne) {
  sim::host::HostControl& host = sim::host::Control();
  host.Reset();
  host.SetLogCapacity(2);
  {
    std::unique_ptr<sim::host::HostSession> session = sim::host::OpenSession({});
    for (const char16_t* line : {u"a", u"b", u"c"}) session->WriteLog(line);
  }
  EXPECT_EQ((std::vector<std::u16string>{u"b", u"c"}), host.LogLines());
  EXPECT_EQ(2u, host.LogLinesKept());
  EXPECT_EQ(3u, host.LogLinesWritten());
  EXPECT_EQ(3u, host.GetJournal().Count(JournalKind::WriteLog));
  // Reset empties both and restores the default capacities.
  host.GetJournal().SetCapacity(1);
  host.Reset();
  EXPECT_EQ(0u, host.LogLinesWritten());
  EXPECT_TRUE(host.LogLines().empty());
  EXPECT_EQ(Journal::kDefaultCapacity, host.GetJournal().Capacity());
  {
    std::unique_ptr<sim::host::HostSession> session = sim::host::OpenSession({});
    for (const char16_t* line : {u"a", u"b", u"c"}) session->WriteLog(line);
  }
  EXPECT_EQ((std::vector<std::u16string>{u"a", u"b", u"c"}), host.LogLines());
}

}  // namespace
