// TestSection: a named shared section holding bytes, open while the object
// lives. Its name carries the process id and a counter, so test programs
// that run side by side never share one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/utf.h"
#include "platform/shared_memory.h"

namespace qxtest {

class TestSection {
 public:
  TestSection(const std::vector<std::uint8_t>& bytes, const std::string& prefix) {
    static std::atomic<int> counter{0};
    name_ = qx::Utf8ToUtf16(prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    section_ = platform::SharedSection::Create(name_, bytes.size());
    EXPECT_TRUE(section_.Valid());
    EXPECT_TRUE(section_.Write(0, bytes.data(), bytes.size()));
  }
  const std::u16string& Name() const { return name_; }
  void Close() { section_.Close(); }

 private:
  std::u16string name_;
  platform::SharedSection section_;
};

}  // namespace qxtest
