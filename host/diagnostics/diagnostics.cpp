/*
 * Builds the log, version and dump texts and sends them to the bridge. GenerateDump ties them
 * together: it takes its path from DumpFilePath, writes the dump and reports the outcome through
 * WriteDebugLog.
 */
#include "host/diagnostics/diagnostics.h"

#include "common/format.h"
#include "host/async_bridge_api.h"
#include "host/module_paths.h"
#include "platform/clock.h"
#include "platform/dump.h"
#include "platform/error.h"

void WriteDebugLog(CAsyncBridgeAPI* bridge, std::u16string_view text) {
  if (!bridge) return;  // nothing is built for a line that goes nowhere
  // One allocation and two copies: this runs for every line of the
  // subscription path.
  static constexpr std::u16string_view kPrefix = u"QuoteAPI64--";
  std::u16string line;
  line.reserve(kPrefix.size() + text.size());
  line.append(kPrefix).append(text);
  bridge->WriteLog(line);
}

std::u16string GetModuleVersion() {
  return qx::FormatW(u"%d.%d.%d.%d", QX_VERSION_MAJOR, QX_VERSION_MINOR, QX_VERSION_PATCH, QX_VERSION_TWEAK);
}

std::u16string GetVersionLine(std::u16string_view moduleFolder) {
  return qx::FormatW(u"QX Quote API Connected, Version = %s, ModulePath=%s.", GetModuleVersion(), moduleFolder);
}

std::u16string DumpFilePath(std::uint32_t threadId) {
  // Drop the file name, then the module's own folder.
  std::u16string folder = qx::host::OwnModuleFolder();
  // The trailing separator must go first, or FolderOf would return the same folder:
  // "/opt/app/x64/" becomes "/opt/app/x64" and then "/opt/app/".
  if (!folder.empty()) folder.pop_back();
  folder = qx::host::FolderOf(folder);
  platform::SYSTEMTIME t;
  platform::GetLocalTime(&t);
  // Fixed widths keep the fields apart: 9:07:02 and 45 ms becomes 090702045.
  return qx::FormatW(u"%sLogs/QuoteAPI_%d%02d%02d_%02d%02d%02d%03d_%d.dmp", folder, t.wYear, t.wMonth, t.wDay, t.wHour,
                     t.wMinute, t.wSecond, t.wMilliseconds, threadId);
}

bool GenerateDump(CAsyncBridgeAPI* bridge, std::uint32_t threadId) {
  const std::u16string path = DumpFilePath(threadId);
  // Cleared so that an old error code is not reported for this dump; it is read back before the
  // formatting and logging below can change it.
  platform::SetLastError(platform::ERROR_SUCCESS_CODE);
  const bool written = platform::WriteProcessDump(path);
  const std::uint32_t error = platform::GetLastError();
  // With a null bridge the dump is still written, but just the return value tells the outcome.
  WriteDebugLog(bridge, qx::FormatW(u"GenerateDump. b=%d, E=%d, strDump=%s.", written ? 1 : 0, error, path));
  return written;
}
