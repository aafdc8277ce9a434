// ContractListNames: the host's names of its contract lists, which it hands
// over in its "Contract.List.Name" record as a serialised string-to-string
// map: an element count, then that many key and value strings, in a named
// section or in a byte array of the record.
//
// Owned by the reference-data component. Any thread; the names have a lock
// of their own, never held while the record or the section is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/kel_map.h"
#include "platform/lock.h"
#include "refdata/local_databases.h"

namespace qx::refdata {

class ContractListNames {
 public:
  explicit ContractListNames(RefDataHost& host) : host_(host) {}
  ContractListNames(const ContractListNames&) = delete;
  ContractListNames& operator=(const ContractListNames&) = delete;

  // Replaces the names with those the host's record holds now. A record that
  // is missing or holds no readable map leaves no names.
  void Load();
  // Replaces the names with the map serialised in `bytes`; false, with no
  // names left, when the bytes do not hold a whole map.
  bool LoadBytes(const std::uint8_t* bytes, std::size_t size);

  // The name filed under `key`.
  bool Lookup(std::u16string_view key, std::u16string* name) const;
  // Calls `read` with the names while their lock is held; `read` must not
  // call back into this object.
  void WithNames(const std::function<void(const qx::StringKeyMap<std::u16string>&)>& read) const;

  // The serialised map in `bytes` into `out`; false, with `out` empty, when
  // the count or a string does not fit the bytes.
  static bool Parse(const std::uint8_t* bytes, std::size_t size, qx::StringKeyMap<std::u16string>* out);

 private:
  void Replace(qx::StringKeyMap<std::u16string>& names);

  RefDataHost& host_;
  mutable qx::Mutex lock_;
  qx::StringKeyMap<std::u16string> names_ QX_GUARDED_BY(lock_);
};

}  // namespace qx::refdata
