// DataObjectTable: what the sub-command thread files for each subscribed
// topic: the data object's own cookie (with the set of cookies still active),
// the store record wrapper, the parameter string of option-chain topics, and
// the records that still wait for their start command. ReleaseLists: the
// deferred releases of records and cookies that may still be in use, drained
// by the release thread.
//
// Each keeps its state and its locks private; no lock is held while a record
// or data object is called, except where a member says so. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/types.h"
#include "common/kel_map.h"
#include "host/base_data.h"
#include "platform/lock.h"

namespace qx::subscribe {

// Revokes a cookie from the global interface table.
void RevokeFromTable(DWORD cookie);

// A record filed under a topic is bound to the data object filed under the
// same topic (CBaseData::BindDataObject) for as long as both are filed, so
// delivery reads the object from the record without this table's lock.
class DataObjectTable {
 public:
  // ---- Data objects by topic.
  bool HasObject(std::u16string_view topic) const;
  // Files the object's cookie under topic and marks the cookie active.
  void FileObject(std::u16string_view topic, DWORD cookie);
  // The data object cookie filed under topic (0 when none).
  DWORD BoundCookie(std::u16string_view topic) const;
  // BoundCookie and, when chainParams is not null, the option-chain
  // parameters (left as they are when none are filed).
  DWORD Lookup(std::u16string_view topic, std::u16string* chainParams) const;
  // Removes the topic's object (and its option-chain parameters); answers its
  // cookie, 0 when none was filed. The cookie is no longer active.
  DWORD RemoveObject(std::u16string_view topic);
  // Revokes cookie unless it is still active.
  void ReleaseCookie(DWORD cookie) const;
  void SetChainParams(std::u16string_view topic, std::u16string_view params);

  // ---- Store records by topic.
  void FileRecord(std::u16string_view topic, std::unique_ptr<CBaseData> record);
  // Takes the topic's record out; *filed tells whether the topic had an entry.
  std::unique_ptr<CBaseData> TakeRecord(std::u16string_view topic, bool* filed);
  // Takes every record out, with its topic.
  std::vector<std::pair<std::u16string, std::unique_ptr<CBaseData>>> TakeRecords();
  // The filed records as (topic, the record's own cookie) pairs, for a dump
  // that reads them through wrappers of its own, without this lock.
  std::vector<std::pair<std::u16string, DWORD>> RecordCookies() const;
  // Empties the table: answers the filed cookies and records.
  void TakeAll(std::vector<DWORD>* cookies, std::vector<std::unique_ptr<CBaseData>>* records);

  // ---- Records waiting for their start command.
  void AddPendingStart(CBaseData* record);
  void ErasePendingStart(CBaseData* record);
  void ClearPendingStart();
  // Sends each waiting record its start command and forgets them all.
  void StartPending();
  std::size_t PendingStartCount();

 private:
  bool IsActive(DWORD cookie) const;

  mutable qx::Mutex lock_;  // the data-object lock
  qx::StringKeyMap<DWORD> topicToQuoteData_ QX_GUARDED_BY(lock_){1009};
  std::map<DWORD, DWORD> activeCookies_ QX_GUARDED_BY(lock_);
  qx::StringKeyMap<std::unique_ptr<CBaseData>> recordMap_ QX_GUARDED_BY(lock_){1009};
  qx::StringKeyMap<std::u16string> optionChainParams_ QX_GUARDED_BY(lock_){1009};

  platform::CriticalSection pendingStartLock_;
  std::set<CBaseData*> pendingStart_ QX_GUARDED_BY(pendingStartLock_);
};

class ReleaseLists {
 public:
  // Detaches the record's receiver and keeps it for a later pass.
  void DeferRecord(std::unique_ptr<CBaseData> record);
  void DeferCookie(DWORD cookie);
  // One pass: releases every entry that was already deferred when the
  // previous pass ran, except the newest 20 of each list (an event already
  // queued may still resolve them), or every entry when forced; cookies
  // still active in objects stay registered. Works in chunks and never holds
  // a list's lock while it revokes or destroys.
  void Pass(bool forced, const DataObjectTable& objects);
  std::size_t CookieCount() const;
  std::size_t RecordCount() const;

 private:
  // Passes begun; each entry carries the value of its deferral.
  std::atomic<std::uint64_t> passes_{0};
  mutable qx::Mutex recordLock_;
  std::deque<std::pair<std::uint64_t, std::unique_ptr<CBaseData>>> records_ QX_GUARDED_BY(recordLock_);
  mutable qx::Mutex cookieLock_;
  std::deque<std::pair<std::uint64_t, DWORD>> cookies_ QX_GUARDED_BY(cookieLock_);
};

}  // namespace qx::subscribe
