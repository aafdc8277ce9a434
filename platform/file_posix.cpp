/*
 * Reads, writes and replaces files through POSIX descriptors, turning a failed call's errno into
 * the thread's last error. UpdateFileLocked combines the helpers: it locks the file, reads it with
 * ReadFd, lets the callback edit the text, fills a temporary file with WriteFully and renames it
 * over the path. The lock is held from before the read until after the rename, so updates made
 * through it do not overwrite each other.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/file_internal.h"

namespace platform::detail {

namespace {

// Reads from the descriptor's current position to end of file; after a failure *content holds what
// was read so far.
bool ReadFd(int fd, std::string* content) {
  content->clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
  }
}

// Closes its descriptor on every return path; the negative result of a failed open is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool WriteFully(int fd, const void* data, std::size_t size, std::int64_t offset) {
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // With offset 100 and size 10, a first call that writes 4 bytes is followed by one for 6 bytes
    // at 104.
    const ssize_t n = offset < 0 ? ::write(fd, p + done, size - done)
                                 : ::pwrite(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  return ReadFd(fd.get(), content);
}

bool UpdateFileLocked(const std::string& path, const std::function<bool(std::string&)>& mutate) {
  static std::atomic<unsigned> s_tempCounter{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Opened anew per call because flock belongs to the open file description; a shared descriptor
    // would not keep threads apart.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        SetLastError(ErrorFromErrno(errno));
        return false;
      }
    }
    // Another writer may have replaced the file while this one waited for the
    // lock: then the lock is on an orphaned inode and the update starts over.
    struct stat held {
    }, current{};
    if (::fstat(fd.get(), &held) != 0) {
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
    if (::stat(path.c_str(), &current) != 0 || current.st_ino != held.st_ino || current.st_dev != held.st_dev) continue;

    std::string content;
    if (!ReadFd(fd.get(), &content)) return false;
    if (!mutate(content)) return true;

    // The same folder keeps the rename within one file system; process id and counter keep
    // concurrent writers' names distinct.
    std::string temp =
        path + "." + std::to_string(::getpid()) + "." + std::to_string(s_tempCounter.fetch_add(1)) + ".tmp";
    {
      Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, held.st_mode & 07777));
      if (out.get() < 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
      }
      if (!WriteFully(out.get(), content.data(), content.size())) {
        ::unlink(temp.c_str());
        return false;
      }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      // Recorded before unlink, which may change errno.
      SetLastError(ErrorFromErrno(errno));
      ::unlink(temp.c_str());
      return false;
    }
    return true;  // closing `fd` releases the lock
  }
  SetLastError(ERROR_GEN_FAILURE_CODE);
  return false;
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND_CODE);
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    SetLastError(ERROR_ALREADY_EXISTS_CODE);
    return false;
  }
  // Parents come first: for "/a/b" the call recurses into "/a", whose slash at index 0 ends the
  // recursion.
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash))) return false;
  // EEXIST is accepted because another thread or process may create the folder after the stat
  // above.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  return true;
}

}  // namespace platform::detail
