/*
 * Dumps the running process to a text file while a named worker thread is alive, then reads the
 * file back and searches it for the process id, the thread, a backtrace and the memory maps. A
 * second test checks the last error for paths that cannot be written.
 */
#include "platform/dump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/error.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform_test_support.h"

namespace platform {
namespace {

TEST(ProcessDump, WritesProcessThreadsMapsAndBacktrace) {
  platform_test::ScopedMachineDir dir;
  const std::string path = dir.path() + "/QuoteAPI.dmp";
  // The old text shows whether the dump replaces the file or adds to it. The temporary stream
  // closes at the end of this statement, before the dump starts.
  std::ofstream(path) << "old content that must go";

  // The worker sets running and then blocks on release, so it is certain to exist throughout the
  // dump.
  Event running(true, false), release(true, false);
  Thread worker = Thread::Start(
      [&] {
        running.Set();
        release.Wait();
      },
      ThreadOptions{.createMessageQueue = false, .name = u"qx-dump-worker"});
  ASSERT_EQ(running.Wait(10000), WAIT_OBJECT_0);
  ASSERT_TRUE(WriteProcessDump(platform_test::U16(path)));
  release.Set();
  ASSERT_TRUE(worker.Join(10000));

  std::ifstream in(path);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text.find("old content"), std::string::npos);
  EXPECT_NE(text.find("pid: " + std::to_string(::getpid())), std::string::npos);
  EXPECT_NE(text.find("name \"qx-dump-worker\""), std::string::npos);
  EXPECT_NE(text.find("thread id " + std::to_string(worker.Id()) + " (qx-dump-worker)"), std::string::npos);
  EXPECT_NE(text.find("Backtrace of the dumping thread:"), std::string::npos);
  EXPECT_NE(text.find("libqx_platform.so"), std::string::npos) << "maps and frames name the library";
  EXPECT_NE(text.find("[stack]"), std::string::npos) << "memory maps";
}

TEST(ProcessDump, FailsWhenTheFileCannotBeCreated) {
  EXPECT_FALSE(WriteProcessDump(u"/no/such/folder/x.dmp"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND_CODE);
  // An empty path is rejected as a bad argument, unlike a path whose folder is missing.
  EXPECT_FALSE(WriteProcessDump(u""));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_CODE);
}

}  // namespace
}  // namespace platform
