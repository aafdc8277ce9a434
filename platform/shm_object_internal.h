// Private base of named events and named sections: a reference-counted object
// in POSIX shared memory, found by a name that maps one to one to a valid
// object name. The object lives while any process holds it open, as the home
// platform's named kernel objects do; the last close removes the name.
// Not for use outside this folder. An ShmObject is used by one thread at a
// time; the shared header is guarded by its process-shared lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::detail {

enum class ShmKind : std::uint32_t { Event = 1, Section = 2 };

// Bytes before a section's data; the header lives in this first page.
constexpr std::size_t kShmHeaderBytes = 4096;

struct ShmHeader {
  std::atomic<std::uint32_t> magic;  // set last by the creator
  std::uint32_t kind;
  pthread_mutex_t lock;  // robust, process-shared
  std::uint32_t refs;    // open handles in all processes
  std::uint32_t dead;    // the name has been removed; openers start over
  std::uint64_t dataSize;
  // Event state.
  std::uint32_t manualReset;
  std::uint32_t signaled;
  std::atomic<std::uint32_t> seq;  // futex word, bumped by every Set
};
static_assert(sizeof(ShmHeader) <= kShmHeaderBytes);

// Object name for `name` in namespace `prefix` (e.g. "/qx.ev."): every UTF-8
// byte outside [A-Za-z0-9._-] becomes %XX, so different names never meet.
// False (ERROR_INVALID_PARAMETER / ERROR_FILENAME_EXCED_RANGE) when empty or
// too long.
bool MakeShmName(const char* prefix, const std::u16string& name, std::string* out);

class ShmObject {
 public:
  ShmObject() = default;
  ~ShmObject() { Close(); }
  ShmObject(ShmObject&& o) noexcept;
  ShmObject& operator=(ShmObject&& o) noexcept;
  ShmObject(const ShmObject&) = delete;
  ShmObject& operator=(const ShmObject&) = delete;

  // Opens the object `objName` of `kind`; with `create`, creates it when
  // missing (with `dataSize` bytes of data and `init` applied to the fresh
  // header before anyone can see it) and reports in *existed whether it was
  // there. Sets last error on failure (ERROR_FILE_NOT_FOUND when missing).
  bool Open(const std::string& objName, ShmKind kind, bool create, std::uint64_t dataSize,
            void (*init)(ShmHeader*, const void*), const void* initArg, bool* existed);
  void Close();

  bool valid() const { return header_ != nullptr; }
  ShmHeader* header() const { return header_; }
  int fd() const { return fd_; }

 private:
  std::string name_;
  int fd_ = -1;
  ShmHeader* header_ = nullptr;
};

// Locks the header, repairing the lock when its holder died. False on failure.
bool LockShm(ShmHeader* h);
void UnlockShm(ShmHeader* h);

}  // namespace platform::detail
