/*
 * Sections are shared-memory objects whose data follows a header of kShmHeaderBytes. Create and
 * Open turn the section name into an object name and attach through ShmObject, which holds the
 * descriptor and the reference count. Write then copies bytes in through that descriptor, while
 * MapView hands out read-only mappings that keep working after the section is closed.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error.h"
#include "platform/file_internal.h"
#include "platform/shared_memory.h"

namespace platform {

namespace {
// Keeps section names apart from objects made with another prefix.
constexpr const char* kSectionPrefix = "/qx.sm.";
}

SectionView::SectionView(SectionView&& o) noexcept
    : base_(o.base_), mapped_(o.mapped_), data_(o.data_), size_(o.size_) {
  // The source must be emptied, or its destructor would unmap the same pages again.
  o.base_ = nullptr;
  o.data_ = nullptr;
  o.mapped_ = o.size_ = 0;
}

SectionView& SectionView::operator=(SectionView&& o) noexcept {
  if (this != &o) {
    Unmap();
    base_ = o.base_;
    mapped_ = o.mapped_;
    data_ = o.data_;
    size_ = o.size_;
    o.base_ = nullptr;
    o.data_ = nullptr;
    o.mapped_ = o.size_ = 0;
  }
  return *this;
}

// Resets every field, so a second call, or the destructor after it, does nothing.
void SectionView::Unmap() {
  if (base_) ::munmap(base_, mapped_);
  base_ = nullptr;
  data_ = nullptr;
  mapped_ = size_ = 0;
}

SharedSection SharedSection::Create(const std::u16string& name, std::size_t size, bool* alreadyExisted) {
  SharedSection s;
  std::string objName;
  if (!detail::MakeShmName(kSectionPrefix, name, &objName)) return s;
  bool existed = false;
  if (!s.obj_.Open(objName, detail::ShmKind::Section, true, size, nullptr, nullptr, &existed)) return s;
  // Joining an existing section through Create also grants writing; `size` is then ignored.
  s.writable_ = true;
  if (alreadyExisted) *alreadyExisted = existed;
  SetLastError(existed ? ERROR_ALREADY_EXISTS_CODE : ERROR_SUCCESS_CODE);
  return s;
}

SharedSection SharedSection::Open(const std::u16string& name, std::uint32_t /*desiredAccess*/) {
  SharedSection s;
  std::string objName;
  if (!detail::MakeShmName(kSectionPrefix, name, &objName)) return s;
  s.obj_.Open(objName, detail::ShmKind::Section, false, 0, nullptr, nullptr, nullptr);
  return s;
}

std::size_t SharedSection::Size() const { return obj_.valid() ? static_cast<std::size_t>(obj_.header()->dataSize) : 0; }

bool SharedSection::Write(std::size_t offset, const void* data, std::size_t length) {
  if (!obj_.valid()) {
    SetLastError(ERROR_INVALID_HANDLE_CODE);
    return false;
  }
  if (!writable_) {
    SetLastError(ERROR_ACCESS_DENIED_CODE);
    return false;
  }
  const std::size_t size = Size();
  // Testing the offset first keeps size - offset from wrapping. With size 100 and offset 90, a
  // length of 20 fails because 20 > 10.
  if (offset > size || length > size - offset || (length > 0 && !data)) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  if (length == 0) return true;
  // Write through the descriptor, so no writable mapping stays around.
  return detail::WriteFully(obj_.fd(), data, length, static_cast<std::int64_t>(detail::kShmHeaderBytes + offset));
}

SectionView SharedSection::MapView(std::size_t length) const {
  SectionView view;
  if (!obj_.valid()) {
    SetLastError(ERROR_INVALID_HANDLE_CODE);
    return view;
  }
  const std::size_t size = Size();
  if (length == 0) length = size;
  // A length still zero here means an empty section, which mmap cannot map.
  if (length > size || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return view;
  }
  // The mapping starts past the header, so byte 0 of the view is byte 0 of the data. MAP_SHARED
  // lets later writes to the section show through.
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, obj_.fd(), static_cast<off_t>(detail::kShmHeaderBytes));
  if (p == MAP_FAILED) {
    SetLastError(ErrorFromErrno(errno));
    return view;
  }
  view.base_ = p;
  view.mapped_ = length;
  view.data_ = p;
  view.size_ = length;
  return view;
}

}  // namespace platform
