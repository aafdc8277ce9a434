// Named shared-memory sections. The simulated host creates a section by name
// and writes its bytes; the module opens an existing one by name and maps
// read-only views of it. A section lives while any process holds it open (a
// mapped view does not need the section handle to stay open). Handles and
// views are owned by their holder and used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/shm_object_internal.h"

namespace platform {

// A read-only mapping of the first bytes of a section; unmapped on destruction.
class SectionView {
 public:
  SectionView() = default;
  ~SectionView() { Unmap(); }
  SectionView(SectionView&& o) noexcept;
  SectionView& operator=(SectionView&& o) noexcept;
  SectionView(const SectionView&) = delete;
  SectionView& operator=(const SectionView&) = delete;

  bool Valid() const { return data_ != nullptr; }
  explicit operator bool() const { return Valid(); }
  const std::uint8_t* Data() const { return static_cast<const std::uint8_t*>(data_); }
  std::size_t Size() const { return size_; }
  void Unmap();

 private:
  friend class SharedSection;
  void* base_ = nullptr;  // page-aligned start of the mapping
  std::size_t mapped_ = 0;
  const void* data_ = nullptr;
  std::size_t size_ = 0;
};

class SharedSection {
 public:
  SharedSection() = default;
  ~SharedSection() = default;  // closes
  SharedSection(SharedSection&&) noexcept = default;
  SharedSection& operator=(SharedSection&&) noexcept = default;

  // Creates a section of `size` bytes (zero-filled) for writing, or opens the
  // existing one of that name (keeping its size; *alreadyExisted is true and
  // last error ERROR_ALREADY_EXISTS_CODE). Invalid handle with last error on failure.
  static SharedSection Create(const std::u16string& name, std::size_t size, bool* alreadyExisted = nullptr);
  // Opens an existing section for reading, whatever `desiredAccess` asks for
  // (the module only reads sections). ERROR_FILE_NOT_FOUND_CODE when missing.
  static SharedSection Open(const std::u16string& name, std::uint32_t desiredAccess = 0);

  bool Valid() const { return obj_.valid(); }
  explicit operator bool() const { return Valid(); }
  std::size_t Size() const;
  // Copies bytes into the section (handles from Create only). False with
  // ERROR_ACCESS_DENIED_CODE on an opened handle, ERROR_INVALID_PARAMETER_CODE
  // when the range does not fit.
  bool Write(std::size_t offset, const void* data, std::size_t length);
  // Maps the first `length` bytes (0 = the whole section). Invalid view with
  // ERROR_INVALID_PARAMETER_CODE when the section is shorter than `length`.
  SectionView MapView(std::size_t length) const;
  void Close() {
    obj_.Close();
    writable_ = false;
  }

 private:
  detail::ShmObject obj_;
  bool writable_ = false;
};

}  // namespace platform
