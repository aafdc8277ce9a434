/*
 * Turns a serialised block of string pairs into a map and puts it in place as a whole. Load gets
 * the block from the host and LoadBytes from its caller; both parse into a local map without the
 * lock and then call Replace. Lookup and WithNames therefore see either the old names or the new
 * ones, never a half-filled map.
 */
#include "refdata/contract_list_names.h"

#include "common/format.h"
#include "data/payload.h"

namespace qx::refdata {

bool ContractListNames::Parse(const std::uint8_t* bytes, std::size_t size, qx::StringKeyMap<std::u16string>* out) {
  out->RemoveAll();
  // With 10 bytes left after the count, at most 5 pairs are accepted. Dividing the remainder,
  // instead of doubling the count, cannot overflow. Bytes after the last pair are ignored.
  qx::data::PayloadReader in(bytes, size);
  std::uint64_t count = 0;
  // Each element takes at least the two one-byte prefixes of its strings: a
  // larger count cannot be right and is refused before anything is read.
  if (!qx::data::ReadCount(in, &count) || count > in.Remaining() / 2) return false;
  std::u16string key, value;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!qx::data::ReadWideString(in, &key) || !qx::data::ReadWideString(in, &value)) {
      out->RemoveAll();
      return false;
    }
    out->SetAt(key, std::move(value));
  }
  return true;
}

void ContractListNames::Replace(qx::StringKeyMap<std::u16string>& names) {
  qx::MutexLock lock(lock_);
  // The old names end up in the caller's map and are freed there, after the lock is released.
  names_.Swap(names);
}

bool ContractListNames::LoadBytes(const std::uint8_t* bytes, std::size_t size) {
  qx::StringKeyMap<std::u16string> names;
  const bool ok = Parse(bytes, size, &names);
  Replace(names);
  return ok;
}

void ContractListNames::Load() {
  Variant value;
  LONGLONG length = 0;
  qx::StringKeyMap<std::u16string> names;
  if (host_.ContractListNameValue(&value, &length)) {
    const qx::data::Payload payload = qx::data::OpenPayload(std::move(value), length);
    if (payload && !Parse(payload.Data(), payload.Size(), &names))
      host_.WriteDebugLog(qx::FormatW(u"LoadContractListNames: unreadable block of %I64d bytes",
                                      static_cast<std::int64_t>(payload.Size())));
  }
  host_.WriteDebugLog(qx::FormatW(u"LoadContractListNames: %d names", names.GetCount()));
  Replace(names);
}

bool ContractListNames::Lookup(std::u16string_view key, std::u16string* name) const {
  qx::MutexLock lock(lock_);
  return names_.Lookup(key, *name);
}

void ContractListNames::WithNames(const std::function<void(const qx::StringKeyMap<std::u16string>&)>& read) const {
  qx::MutexLock lock(lock_);
  read(names_);
}

}  // namespace qx::refdata
