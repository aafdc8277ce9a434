#include "subscribe/data_object_table.h"

#include "com/comptr.h"
#include "com/git.h"

namespace qx::subscribe {
namespace {

constexpr std::size_t kKeepNewest = 20;
constexpr int kMaxPerPass = 50;

}  // namespace

void RevokeFromTable(DWORD cookie) {
  ComPtr<IGlobalInterfaceTable> git;
  if (SUCCEEDED(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf())) && git) git->RevokeInterfaceFromGlobal(cookie);
}

bool DataObjectTable::HasObject(std::u16string_view topic) const {
  qx::MutexLock guard(lock_);
  return topicToQuoteData_.Contains(topic);
}

void DataObjectTable::FileObject(std::u16string_view topic, DWORD cookie) {
  qx::MutexLock guard(lock_);
  topicToQuoteData_.SetAt(topic, cookie);
  activeCookies_[cookie] = cookie;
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
  optionChainParams_.RemoveKey(topic);
  return cookie;
}

bool DataObjectTable::IsActive(DWORD cookie) const {
  qx::MutexLock guard(lock_);
  auto it = activeCookies_.find(cookie);
  return it != activeCookies_.end() && it->second != 0;
}

void DataObjectTable::ReleaseCookie(DWORD cookie) const {
  if (!IsActive(cookie)) RevokeFromTable(cookie);
}

void DataObjectTable::SetChainParams(std::u16string_view topic, std::u16string_view params) {
  qx::MutexLock guard(lock_);
  optionChainParams_.SetAt(topic, std::u16string(params));
}

void DataObjectTable::FileRecord(std::u16string_view topic, std::unique_ptr<CBaseData> record) {
  qx::MutexLock guard(lock_);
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
  return record;
}

std::vector<std::pair<std::u16string, std::unique_ptr<CBaseData>>> DataObjectTable::TakeRecords() {
  std::vector<std::pair<std::u16string, std::unique_ptr<CBaseData>>> records;
  qx::MutexLock guard(lock_);
  for (auto& e : recordMap_) records.emplace_back(std::u16string(e.key), std::move(e.value));
  recordMap_.RemoveAll();
  return records;
}

std::vector<std::pair<std::u16string, DWORD>> DataObjectTable::RecordCookies() const {
  std::vector<std::pair<std::u16string, DWORD>> out;
  qx::MutexLock guard(lock_);
  for (const auto& e : recordMap_) out.emplace_back(std::u16string(e.key), e.value ? e.value->GetOwnCookie() : 0);
  return out;
}

void DataObjectTable::TakeAll(std::vector<DWORD>* cookies, std::vector<std::unique_ptr<CBaseData>>* records) {
  qx::MutexLock guard(lock_);
  for (auto& e : topicToQuoteData_)
    if (e.value >= 1) cookies->push_back(e.value);
  topicToQuoteData_.RemoveAll();
  activeCookies_.clear();
  optionChainParams_.RemoveAll();
  for (auto& e : recordMap_) records->push_back(std::move(e.value));
  recordMap_.RemoveAll();
}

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
  platform::CriticalSectionGuard guard(pendingStartLock_);
  for (CBaseData* record : pendingStart_) record->SendStartCommand();
  pendingStart_.clear();
}

std::size_t DataObjectTable::PendingStartCount() {
  platform::CriticalSectionGuard guard(pendingStartLock_);
  return pendingStart_.size();
}

void ReleaseLists::DeferRecord(std::unique_ptr<CBaseData> record) {
  if (!record) return;
  record->DetachReceiver();
  qx::MutexLock guard(recordLock_);
  records_.push_back(std::move(record));
}

void ReleaseLists::DeferCookie(DWORD cookie) {
  qx::MutexLock guard(cookieLock_);
  cookies_.push_back(cookie);
}

void ReleaseLists::Pass(bool forced, const DataObjectTable& objects) {
  const std::size_t keep = forced ? 0 : kKeepNewest;
  {
    std::vector<DWORD> cookies;
    {
      qx::MutexLock guard(cookieLock_);
      for (int n = 0; cookies_.size() > keep && (forced || n < kMaxPerPass); ++n) {
        cookies.push_back(cookies_.front());
        cookies_.pop_front();
      }
    }
    for (DWORD cookie : cookies)
      if (cookie != 0) objects.ReleaseCookie(cookie);
  }
  std::vector<std::unique_ptr<CBaseData>> records;
  {
    qx::MutexLock guard(recordLock_);
    for (int n = 0; records_.size() > keep && (forced || n < kMaxPerPass); ++n) {
      records.push_back(std::move(records_.front()));
      records_.pop_front();
    }
  }
  records.clear();  // destroyed outside the lock
}

std::size_t ReleaseLists::CookieCount() const {
  qx::MutexLock guard(cookieLock_);
  return cookies_.size();
}

}  // namespace qx::subscribe
