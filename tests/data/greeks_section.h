// A greeks array handed over as the host does: an archive array of int64 in a
// named section, named by the record's "GreeksData" and "GreeksDataLen" keys.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/utf.h"
#include "contracts/series.h"
#include "platform/shared_memory.h"
#include "sim/store/engine.h"

namespace datatest {

// An archive array: the element count in its shortest form, then the raw
// elements. `announced` overrides the count written (for short payloads).
inline std::vector<std::uint8_t> GreeksBytes(const std::vector<std::int64_t>& values,
                                             std::uint64_t announced = UINT64_MAX) {
  const std::uint64_t count = announced == UINT64_MAX ? values.size() : announced;
  std::vector<std::uint8_t> out;
  auto put = [&out](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  if (count < 0xFFFF) {
    const auto c = static_cast<std::uint16_t>(count);
    put(&c, 2);
  } else {
    const std::uint16_t escape = 0xFFFF;
    const auto c = static_cast<std::uint32_t>(count);
    put(&escape, 2);
    put(&c, 4);
  }
  if (!values.empty()) put(values.data(), values.size() * sizeof(std::int64_t));
  return out;
}

// A section name no other test of this process or another one uses.
inline std::u16string UniqueSectionName(const char* what) {
  static std::atomic<int> next{0};
  return qx::Utf8ToUtf16("qx.test.greeks." + std::string(what) + "." + std::to_string(getpid()) + "." +
                         std::to_string(next++));
}

// A section holding `bytes`, open while the object lives.
class GreeksSection {
 public:
  explicit GreeksSection(const std::vector<std::uint8_t>& bytes, const char* what = "section")
      : name_(UniqueSectionName(what)), size_(bytes.size()) {
    section_ = platform::SharedSection::Create(name_, bytes.size());
    if (section_ && !bytes.empty()) section_.Write(0, bytes.data(), bytes.size());
  }
  bool Valid() const { return section_.Valid(); }
  const std::u16string& Name() const { return name_; }
  std::size_t Size() const { return size_; }
  // Names this section in the record's handover keys, with its length.
  void PublishTo(sim::store::Record& record) const { PublishTo(record, static_cast<std::int32_t>(size_)); }
  void PublishTo(sim::store::Record& record, std::int32_t length) const {
    record.SetHashString(qx::contracts::series::kKeyGreeksData, name_);
    record.SetHashInt32(qx::contracts::series::kKeyGreeksDataLen, length);
  }

 private:
  std::u16string name_;
  std::size_t size_;
  platform::SharedSection section_;
};

}  // namespace datatest
