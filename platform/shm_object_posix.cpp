/*
 * Named objects are created or joined here, and removed when their last counted handle closes. A
 * creator claims the name exclusively, sizes the object, fills in the header and publishes it by
 * storing the magic value; openers wait for that value before they touch the lock. The reference
 * count and the dead flag change under the process-shared lock, which settles races between a last
 * close and a new open. Only the header is mapped here; section data is reached through the
 * descriptor.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/error.h"
#include "platform/shm_object_internal.h"
#include "platform/text_internal.h"

namespace platform::detail {

namespace {

// Marks a fully initialised header. A freshly sized object reads as zeros, so it cannot match
// before the creator stores this.
constexpr std::uint32_t kMagic = 0x51584F31;  // "QXO1"
constexpr int kSpinLimit = 2000;              // ~2 s for a creator to finish setting up

// Only the creator may call this, before publishing the header. The process-shared attribute lets
// other processes use the mutex, and the robust one reports a dead holder instead of blocking
// forever.
void InitLock(ShmHeader* h) {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutex_init(&h->lock, &attr);
  ::pthread_mutexattr_destroy(&attr);
}

void PauseBriefly() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

}  // namespace

bool MakeShmName(const char* prefix, const std::u16string& name, std::string* out) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string result = prefix;
  for (unsigned char c : ToUtf8(name)) {
    bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) {
      result.push_back(static_cast<char>(c));
    } else {
      result.push_back('%');
      result.push_back(kHex[c >> 4]);
      result.push_back(kHex[c & 15]);
    }
  }
  // The limit applies to the escaped name: a character of three UTF-8 bytes takes nine places, so
  // short names can still be too long.
  if (result.size() > NAME_MAX) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE_CODE);
    return false;
  }
  *out = std::move(result);
  return true;
}

// On EOWNERDEAD the caller already holds the lock, but it must be marked consistent before
// unlocking; otherwise the mutex becomes permanently unusable.
bool LockShm(ShmHeader* h) {
  int rc = ::pthread_mutex_lock(&h->lock);
  if (rc == EOWNERDEAD) {
    // The holder died; the fields it guards are always left consistent.
    ::pthread_mutex_consistent(&h->lock);
    return true;
  }
  if (rc != 0) {
    SetLastError(ERROR_GEN_FAILURE_CODE);
    return false;
  }
  return true;
}

void UnlockShm(ShmHeader* h) { ::pthread_mutex_unlock(&h->lock); }

ShmObject::ShmObject(ShmObject&& o) noexcept : name_(std::move(o.name_)), fd_(o.fd_), header_(o.header_) {
  // An empty header pointer makes Close on the source a no-op, so the reference moves without the
  // shared count changing.
  o.fd_ = -1;
  o.header_ = nullptr;
}

ShmObject& ShmObject::operator=(ShmObject&& o) noexcept {
  if (this != &o) {
    Close();
    name_ = std::move(o.name_);
    fd_ = o.fd_;
    header_ = o.header_;
    o.fd_ = -1;
    o.header_ = nullptr;
  }
  return *this;
}

bool ShmObject::Open(const std::string& objName, ShmKind kind, bool create, std::uint64_t dataSize,
                     void (*init)(ShmHeader*, const void*), const void* initArg, bool* existed) {
  // Drops any object held before, so a failed Open leaves this one empty.
  Close();
  // Another round is needed when the object disappears between the failed create and the open, or
  // turns out to be dead. The bound stops endless retries if others keep creating and closing it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (create) {
      // O_EXCL lets exactly one process become the creator of a name; the others get EEXIST and go
      // on to open it.
      int fd = ::shm_open(objName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        if (::ftruncate(fd, static_cast<off_t>(kShmHeaderBytes + dataSize)) != 0) {
          // The error is recorded before the cleanup calls, which may overwrite errno.
          SetLastError(ErrorFromErrno(errno));
          ::close(fd);
          ::shm_unlink(objName.c_str());
          return false;
        }
        void* p = ::mmap(nullptr, kShmHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
          SetLastError(ErrorFromErrno(errno));
          ::close(fd);
          ::shm_unlink(objName.c_str());
          return false;
        }
        auto* h = static_cast<ShmHeader*>(p);
        h->kind = static_cast<std::uint32_t>(kind);
        InitLock(h);
        h->refs = 1;
        h->dead = 0;
        h->dataSize = dataSize;
        h->manualReset = 0;
        h->signaled = 0;
        h->seq.store(0, std::memory_order_relaxed);
        if (init) init(h, initArg);
        // Must stay the last header write: the release store pairs with the acquire loads below,
        // so whoever sees the magic also sees the kind, lock and count.
        h->magic.store(kMagic, std::memory_order_release);
        name_ = objName;
        fd_ = fd;
        header_ = h;
        if (existed) *existed = false;
        return true;
      }
      if (errno != EEXIST) {
        SetLastError(ErrorFromErrno(errno));
        return false;
      }
    }
    int fd = ::shm_open(objName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == ENOENT && create) continue;  // removed in the meantime: create it
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
    // The creator may still be sizing and initialising it.
    struct stat st {};
    int spins = 0;
    // Mapping before the creator has sized the object would risk a bus error on first access. If
    // fstat fails, the size stays as last read, and the check below decides.
    while (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) < kShmHeaderBytes && spins++ < kSpinLimit)
      PauseBriefly();
    if (static_cast<std::size_t>(st.st_size) < kShmHeaderBytes) {
      ::close(fd);
      SetLastError(ERROR_INVALID_HANDLE_CODE);
      return false;
    }
    void* p = ::mmap(nullptr, kShmHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      SetLastError(ErrorFromErrno(errno));
      ::close(fd);
      return false;
    }
    auto* h = static_cast<ShmHeader*>(p);
    spins = 0;
    while (h->magic.load(std::memory_order_acquire) != kMagic && spins++ < kSpinLimit) PauseBriefly();
    // The order matters: the kind and the lock may be used only once the magic is seen. A
    // different kind under the same name is refused.
    if (h->magic.load(std::memory_order_acquire) != kMagic || h->kind != static_cast<std::uint32_t>(kind) ||
        !LockShm(h)) {
      ::munmap(p, kShmHeaderBytes);
      ::close(fd);
      SetLastError(ERROR_INVALID_HANDLE_CODE);
      return false;
    }
    // This descriptor was opened before the name was removed. Joining would revive an object that
    // new openers can no longer find by name.
    if (h->dead) {  // its last handle was closed just now: start over
      UnlockShm(h);
      ::munmap(p, kShmHeaderBytes);
      ::close(fd);
      if (!create) {
        SetLastError(ERROR_FILE_NOT_FOUND_CODE);
        return false;
      }
      continue;
    }
    ++h->refs;
    UnlockShm(h);
    name_ = objName;
    fd_ = fd;
    header_ = h;
    if (existed) *existed = true;
    return true;
  }
  SetLastError(ERROR_GEN_FAILURE_CODE);
  return false;
}

void ShmObject::Close() {
  if (!header_) return;
  if (LockShm(header_)) {
    // Marking and unlinking happen under the lock, so an opener that sees the dead flag finds the
    // name already free when it retries.
    if (--header_->refs == 0) {
      header_->dead = 1;
      ::shm_unlink(name_.c_str());
    }
    // Unlock before unmapping, since the mutex lives in the mapped page.
    UnlockShm(header_);
  }
  ::munmap(header_, kShmHeaderBytes);
  ::close(fd_);
  header_ = nullptr;
  fd_ = -1;
  name_.clear();
}

}  // namespace platform::detail
