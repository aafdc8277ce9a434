/*
 * Turns quote store records into an indented UTF-8 listing and can put a whole set of them into
 * one file. WriteStoreDump picks the file name, filters the entries and hands each record to one
 * Dumper; DumpRecord does the same for a single record on a stream that the caller owns.
 * Dumper::Record prints a record's item lists, then looks up the records named in them by cookie
 * and calls itself for each. Its path_ holds the identities from the outermost record down to the
 * current one, which is what stops a cycle.
 */
#include "host/diagnostics/store_dump.h"

#include <algorithm>

#include "com/comptr.h"
#include "common/format.h"
#include "common/string_util.h"
#include "common/utf.h"
#include "contracts/store.h"
#include "host/base_data.h"
#include "host/decimal_text.h"
#include "host/module_paths.h"
#include "platform/clock.h"

namespace {

namespace store = qx::contracts::store;

// Identity of a record: its object's IUnknown (every wrapper of the same
// record shares it).
const void* RecordIdentity(CBaseData* record) {
  // Two wrappers of one record differ in address, but COM answers the same IUnknown pointer for
  // one object, so that pointer can be compared. It serves as a key only and is never
  // dereferenced, which is why the reference may be dropped on return.
  IDispatch* disp = record->Dispatch();
  if (!disp) return record;
  ComPtr<IUnknown> unknown;
  if (FAILED(disp->QueryInterface(IID_IUnknown, unknown.ReleaseAndGetVoidAddress())) || !unknown) return disp;
  return unknown.Get();
}

class Dumper {
 public:
  explicit Dumper(std::FILE* file) : file_(file) {}

  void Line(std::u16string_view indent, std::u16string_view text) {
    const std::string bytes = qx::Utf16ToUtf8(std::u16string(indent) + std::u16string(text));
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    std::fwrite("\r\n", 1, 2, file_);
  }

  void Record(CBaseData* record, std::u16string_view name, std::u16string_view indent) {
    if (record) {
      const void* id = RecordIdentity(record);
      // Only the current path is searched, so a record reached through two separate branches is
      // written in full both times; A naming B naming A gives A, B and then a RECURSION line.
      if (std::find(path_.begin(), path_.end(), id) != path_.end()) {
        Line(indent, qx::FormatW(u"RECURSION :: %s", name));
        return;
      }
      path_.push_back(id);
    }
    Line(indent, qx::FormatW(u"========= %s =========", name));
    if (!record) {
      Line(indent, u"Null Point");
      Line(indent, u"======================");
      return;
    }
    Line(indent, u"Topic :: " + record->GetTopic());
    Line(indent, u"DataID :: " + record->GetDataId());
    struct Category {
      LONG mask;
      const char16_t* label;
      const char16_t* childName;  // null: no nested records
    };
    static constexpr Category kCategories[] = {
        {store::kCatValue, u"VALUE :: ", nullptr},
        {store::kCatString, u"STRING :: ", nullptr},
        {store::kCatHash, u"HASH :: ", nullptr},
        {store::kCatCookie, u"COOKIE :: ", u"Cookie(%s)::%s"},
        {store::kCatHashCookie, u"HASHCOOKIE :: ", u"HashCookie(%s)::%s"},
        {store::kCatData, u"DATA :: ", u"BaseData(%s)::%s"},
        {store::kCatHashData, u"HASHDATA :: ", u"HashData(%s)::%s"},
    };
    std::u16string lists[std::size(kCategories)];
    for (std::size_t i = 0; i < std::size(kCategories); ++i) {
      lists[i] = record->GetItemList(kCategories[i].mask);
      Line(indent, kCategories[i].label + lists[i]);
    }
    const std::u16string inner = std::u16string(indent) + u"   ";
    for (std::size_t i = 0; i < std::size(kCategories); ++i) {
      if (!kCategories[i].childName) continue;
      // For the list "a=5;b" the item a is followed with cookie 5, while b has no "=" and is
      // skipped.
      for (const std::u16string& item : SplitString(lists[i], u";")) {
        const std::size_t eq = item.find(u'=');
        const std::u16string itemName = item.substr(0, eq);
        const std::u16string cookieText = eq == std::u16string::npos ? std::u16string() : item.substr(eq + 1);
        if (cookieText.empty()) continue;
        const DWORD cookie = static_cast<DWORD>(qx::host::ReadInt64(cookieText));
        std::unique_ptr<CBaseData> child = CBaseData::FromCookie(cookie, nullptr);
        Record(child.get(), qx::FormatW(kCategories[i].childName, name, itemName), inner);
      }
    }
    Line(indent, u"======================");
    // Matches the push above; the two early returns leave before anything was pushed.
    path_.pop_back();
  }

 private:
  std::FILE* file_;
  std::vector<const void*> path_;  // identities of the records being dumped, outermost first
};

}  // namespace

void DumpRecord(std::FILE* file, CBaseData* record, std::u16string_view name, std::u16string_view indent) {
  if (!file) return;
  Dumper(file).Record(record, name, indent);
}

std::u16string WriteStoreDump(std::u16string_view fileName, const std::vector<StoreDumpEntry>& records,
                              std::u16string_view moduleFolder) {
  std::u16string path(fileName);
  if (path.empty()) {
    platform::SYSTEMTIME t;
    platform::GetLocalTime(&t);
    const std::u16string folder = moduleFolder.empty() ? qx::host::OwnModuleFolder() : std::u16string(moduleFolder);
    // At 09:05:07.003 the name ends in ".Dump090507003.txt", joined to the folder text without a
    // separator.
    path = qx::FormatW(u"%s.Dump%02d%02d%02d%03d.txt", folder, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  }
  // Written under a temporary name and renamed when complete: a reader never
  // finds a half-written dump under the name asked for.
  const std::string target = qx::Utf16ToUtf8(path);
  const std::string temporary = target + ".part";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) return {};
  Dumper dumper(file);
  for (const StoreDumpEntry& e : records) {
    // A topic without a dot is compared whole, since substr then takes everything: "QX" and "QX.A"
    // pass, "QXA.B" does not.
    const std::size_t dot = e.topic.find(u'.');
    if (e.topic.substr(0, dot) != u"QX") continue;
    dumper.Record(e.record, e.topic, u"");
  }
  dumper.Line(u"", u"********************************");
  const bool written = std::ferror(file) == 0;
  // fclose writes out what is still buffered, so a full disk may show up only here; both results
  // must be good before the rename.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::remove(temporary.c_str());
    return {};
  }
  return path;
}
