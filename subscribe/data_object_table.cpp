/*
 * Pairs, topic by topic, a data object's cookie with the store record of the same topic, and
 * delays the release of both. Filing either half binds the pair under the table's lock and taking
 * either half out unbinds it, so the two may arrive in either order. A cookie has to leave the
 * table before it is released, because ReleaseCookie, which the deferred passes also go through,
 * skips one that is still active.
 */
#include "subscribe/data_object_table.h"

#include "com/comptr.h"
#include "com/git.h"

namespace qx::subscribe {
namespace {

constexpr std::size_t kKeepNewest = 20;
// Entries released per hold of a list's lock.
constexpr std::size_t kChunk = 256;

}  // namespace

void RevokeFromTable(DWORD cookie) {
  ComPtr<IGlobalInterfaceTable> git;
  // The result of the revoke is dropped, and without the table nothing happens: a failure leaves
  // the cookie registered and is not reported.
  if (SUCCEEDED(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf())) && git) git->RevokeInterfaceFromGlobal(cookie);
}

bool DataObjectTable::HasObject(std::u16string_view topic) const {
  qx::MutexLock guard(lock_);
  return topicToQuoteData_.Contains(topic);
}

// Covers the case where the record was filed first; FileRecord covers the other order. Only
// RemoveObject and TakeAll take a cookie out of activeCookies_ again.
void DataObjectTable::FileObject(std::u16string_view topic, DWORD cookie) {
  qx::MutexLock guard(lock_);
  topicToQuoteData_.SetAt(topic, cookie);
  activeCookies_[cookie] = cookie;
  if (std::unique_ptr<CBaseData>* record = recordMap_.Find(topic); record && *record) (*record)->BindDataObject(cookie);
}

DWORD DataObjectTable::BoundCookie(std::u16string_view topic) const {
  qx::MutexLock guard(lock_);
  const DWORD* c = topicToQuoteData_.Find(topic);
  return c ? *c : 0;
}

DWORD DataObjectTable::Lookup(std::u16string_view topic, std::u16string* chainParams) const {
  qx::MutexLock guard(lock_);
  DWORD cookie = 0;
  if (const DWORD* found = topicToQuoteData_.Find(topic)) cookie = *found;
  if (chainParams)
    if (const std::u16string* p = optionChainParams_.Find(topic)) *chainParams = *p;
  return cookie;
}

DWORD DataObjectTable::RemoveObject(std::u16string_view topic) {
  qx::MutexLock guard(lock_);
  DWORD cookie = 0;
  if (const DWORD* found = topicToQuoteData_.Find(topic)) {
    cookie = *found;
    topicToQuoteData_.RemoveKey(topic);
    activeCookies_.erase(cookie);
  }
  if (std::unique_ptr<CBaseData>* record = recordMap_.Find(topic); record && *record) (*record)->BindDataObject(0);
  optionChainParams_.RemoveKey(topic);
  return cookie;
}

bool DataObjectTable::IsActive(DWORD cookie) const {
  qx::MutexLock guard(lock_);
  auto it = activeCookies_.find(cookie);
  return it != activeCookies_.end() && it->second != 0;
}

// IsActive takes and leaves the lock itself, so the revoke, which can release the object, runs
// with the table unlocked.
void DataObjectTable::ReleaseCookie(DWORD cookie) const {
  if (!IsActive(cookie)) RevokeFromTable(cookie);
}

void DataObjectTable::SetChainParams(std::u16string_view topic, std::u16string_view params) {
  qx::MutexLock guard(lock_);
  optionChainParams_.SetAt(topic, std::u16string(params));
}

// A null record is filed as well and gives the topic an entry; TakeRecord then answers null with
// *filed true.
void DataObjectTable::FileRecord(std::u16string_view topic, std::unique_ptr<CBaseData> record) {
  qx::MutexLock guard(lock_);
  if (record) {
    const DWORD* cookie = topicToQuoteData_.Find(topic);
    record->BindDataObject(cookie ? *cookie : 0);
  }
  recordMap_.SetAt(topic, std::move(record));
}

std::unique_ptr<CBaseData> DataObjectTable::TakeRecord(std::u16string_view topic, bool* filed) {
  qx::MutexLock guard(lock_);
  std::unique_ptr<CBaseData> record;
  *filed = false;
  if (std::unique_ptr<CBaseData>* found = recordMap_.Find(topic)) {
    *filed = true;
    record = std::move(*found);
    recordMap_.RemoveKey(topic);
  }
  if (record) record->BindDataObject(0);
  return record;
}

std::vector<std::pair<std::u16string, std::unique_ptr<CBaseData>>> DataObjectTable::TakeRecords() {
  std::vector<std::pair<std::u16string, std::unique_ptr<CBaseData>>> records;
  qx::MutexLock guard(lock_);
  for (auto& e : recordMap_) {
    if (e.value) e.value->BindDataObject(0);
    records.emplace_back(std::u16string(e.key), std::move(e.value));
  }
  recordMap_.RemoveAll();
  return records;
}

std::vector<std::pair<std::u16string, DWORD>> DataObjectTable::RecordCookies() const {
  std::vector<std::pair<std::u16string, DWORD>> out;
  qx::MutexLock guard(lock_);
  for (const auto& e : recordMap_) out.emplace_back(std::u16string(e.key), e.value ? e.value->GetOwnCookie() : 0);
  return out;
}

// Appends to both vectors without clearing them; cookie 0 is left out, null records are passed on.
// Nothing is revoked here: that falls to the caller, and ReleaseCookie will do it because the
// cookies are no longer active.
void DataObjectTable::TakeAll(std::vector<DWORD>* cookies, std::vector<std::unique_ptr<CBaseData>>* records) {
  qx::MutexLock guard(lock_);
  for (auto& e : topicToQuoteData_)
    if (e.value >= 1) cookies->push_back(e.value);
  topicToQuoteData_.RemoveAll();
  activeCookies_.clear();
  optionChainParams_.RemoveAll();
  for (auto& e : recordMap_) {
    if (e.value) e.value->BindDataObject(0);
    records->push_back(std::move(e.value));
  }
  recordMap_.RemoveAll();
}

// The set holds plain pointers and owns nothing, so a record has to be erased before it is
// destroyed. Adding one twice still gives a single start command.
void DataObjectTable::AddPendingStart(CBaseData* record) {
  platform::CriticalSectionGuard guard(pendingStartLock_);
  pendingStart_.insert(record);
}

void DataObjectTable::ErasePendingStart(CBaseData* record) {
  platform::CriticalSectionGuard guard(pendingStartLock_);
  pendingStart_.erase(record);
}

void DataObjectTable::ClearPendingStart() {
  platform::CriticalSectionGuard guard(pendingStartLock_);
  pendingStart_.clear();
}

void DataObjectTable::StartPending() {
  std::set<CBaseData*> records;
  {
    platform::CriticalSectionGuard guard(pendingStartLock_);
    // The swap empties the shared set in one step, so a record added during the sending waits for
    // the next call. ErasePendingStart does not reach this local set, so its records have to stay
    // alive until the loop ends.
    records.swap(pendingStart_);
  }
  for (CBaseData* record : records) record->SendStartCommand();  // a host call: outside the lock
}

std::size_t DataObjectTable::PendingStartCount() {
  platform::CriticalSectionGuard guard(pendingStartLock_);
  return pendingStart_.size();
}

void ReleaseLists::DeferRecord(std::unique_ptr<CBaseData> record) {
  if (!record) return;
  record->DetachReceiver();
  qx::MutexLock guard(recordLock_);
  // The stamp is read under the list's lock, so stamps never decrease from front to back and
  // TakeDue can stop at the first entry that is not due.
  records_.emplace_back(passes_.load(), std::move(record));
}

void ReleaseLists::DeferCookie(DWORD cookie) {
  qx::MutexLock guard(cookieLock_);
  cookies_.emplace_back(passes_.load(), cookie);
}

namespace {

// Takes up to kChunk entries from the front of list while more than keep
// remain and the front one is due.
template <class List, class Out>
void TakeDue(List& list, std::size_t keep, bool forced, std::uint64_t pass, Out* out) {
  while (out->size() < kChunk && list.size() > keep && (forced || list.front().first < pass)) {
    out->push_back(std::move(list.front().second));
    list.pop_front();
  }
}

}  // namespace

void ReleaseLists::Pass(bool forced, const DataObjectTable& objects) {
  const std::size_t keep = forced ? 0 : kKeepNewest;
  // An entry deferred before the first pass carries 0: that pass compares 0 < 0 and keeps it, the
  // second compares 0 < 1 and may release it. With 25 due entries, an unforced pass releases the
  // oldest 5.
  const std::uint64_t pass = passes_.fetch_add(1);  // entries deferred before the previous pass are due
  for (;;) {
    std::vector<DWORD> cookies;
    {
      qx::MutexLock guard(cookieLock_);
      TakeDue(cookies_, keep, forced, pass, &cookies);
    }
    if (cookies.empty()) break;
    // A cookie found active is not put back on the list, so it has to be deferred again once it
    // leaves the table.
    for (DWORD cookie : cookies)
      if (cookie != 0) objects.ReleaseCookie(cookie);
  }
  for (;;) {
    std::vector<std::unique_ptr<CBaseData>> records;
    {
      qx::MutexLock guard(recordLock_);
      TakeDue(records_, keep, forced, pass, &records);
    }
    if (records.empty()) break;
    records.clear();  // destroyed outside the lock
  }
}

std::size_t ReleaseLists::CookieCount() const {
  qx::MutexLock guard(cookieLock_);
  return cookies_.size();
}

std::size_t ReleaseLists::RecordCount() const {
  qx::MutexLock guard(recordLock_);
  return records_.size();
}

}  // namespace qx::subscribe
