/*
 * Builds the settings from the member defaults, each replaced by its entry in one section of a
 * profile file when there is one.
 */
#include "core/core_settings.h"

#include <cstdlib>

#include "common/utf.h"
#include "platform/profile.h"

namespace qx::core {
namespace {

constexpr char16_t kSection[] = u"QuoteAPI";

std::u16string ReadText(const std::u16string& file, const char16_t* key, const std::u16string& def) {
  return platform::GetProfileString(kSection, key, def, file);
}

std::uint32_t ReadMs(const std::u16string& file, const char16_t* key, std::uint32_t def) {
  const std::uint32_t v = platform::GetPrivateProfileInt(kSection, key, static_cast<std::int32_t>(def), file.c_str());
  // An entry of 0 counts as not set, so the file cannot turn a wait or cycle off: ReleaseCycleMs=0
  // still gives 10000.
  return v == 0 ? def : v;
}

}  // namespace

std::u16string CoreSettings::SettingsFile(const std::u16string& installationRoot) {
  // An empty variable counts as unset; a filled one is the whole path and ignores the root.
  if (const char* env = std::getenv("QX_QUOTEAPI_SETTINGS"); env && *env) return qx::Utf8ToUtf16(env);
  // The root must end with its separator, since none is added here.
  return installationRoot + u"ComShared/CustomSetting.ini";
}

CoreSettings CoreSettings::Load(const std::u16string& installationRoot) {
  CoreSettings s;
  const std::u16string file = SettingsFile(installationRoot);
  // The member's initial value serves as the fallback, which keeps the defaults in the struct
  // alone.
  s.defaultAppKey = ReadText(file, u"DefaultAppKey", s.defaultAppKey);
  s.internalAppKey = ReadText(file, u"InternalAppKey", s.internalAppKey);
  s.releaseCycleMs = ReadMs(file, u"ReleaseCycleMs", s.releaseCycleMs);
  s.eventThreadStopMs = ReadMs(file, u"EventThreadStopMs", s.eventThreadStopMs);
  s.workerStopMs = ReadMs(file, u"WorkerStopMs", s.workerStopMs);
  s.stopCommandWaitMs = ReadMs(file, u"StopCommandWaitMs", s.stopCommandWaitMs);
  s.dbOpenRetryMs = ReadMs(file, u"DbOpenRetryMs", s.dbOpenRetryMs);
  s.hotChangeWaitMs = ReadMs(file, u"HotChangeWaitMs", s.hotChangeWaitMs);
  return s;
}

}  // namespace qx::core
