// CoreSettings: the values of the QuoteAPI core that are configuration rather
// than logic: the default and the internal application keys, and the cycle
// and time limits of the worker threads. Read once per QuoteAPI object from
// the [QuoteAPI] section of the installation's settings file
// ("<root>ComShared/CustomSetting.ini"); every key is optional and defaults to
// the value below. The environment variable QX_QUOTEAPI_SETTINGS names
// another settings file (tests use it to shorten the cycles).
// Plain data: copy it freely; Load may be called on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace qx::core {

struct CoreSettings {
  // Used by Connect when AppID is exactly "API".
  std::u16string defaultAppKey = u"5A3C9E17B04D4F62A8E1C7D93B6F0A24";
  // The application key that raises the real-time subscription maximum.
  std::u16string internalAppKey = u"VNT_INTERNAL";
  // Wake-up cycle of the release thread (watchdog check and release pass).
  std::uint32_t releaseCycleMs = 10000;
  // How long Disconnect and teardown wait for the event thread.
  std::uint32_t eventThreadStopMs = 3000;
  // How long teardown waits for the sub-command and release threads before
  // giving them up.
  std::uint32_t workerStopMs = 3000;
  // How long Connect waits for a stop command that is still queued.
  std::uint32_t stopCommandWaitMs = 3000;
  // The pause after each failed open of the symbol database.
  std::uint32_t dbOpenRetryMs = 1000;
  // How long GetHotMonthByDateTime waits for the host's hot-change file.
  std::uint32_t hotChangeWaitMs = 5000;
  // Keys of [QuoteAPI]: DefaultAppKey, InternalAppKey, ReleaseCycleMs,
  // EventThreadStopMs, WorkerStopMs, StopCommandWaitMs, DbOpenRetryMs,
  // HotChangeWaitMs.
  static CoreSettings Load(const std::u16string& installationRoot);
  // The settings file Load reads.
  static std::u16string SettingsFile(const std::u16string& installationRoot);
};

}  // namespace qx::core
