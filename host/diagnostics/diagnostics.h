// Diagnostics of the module: the one log function (lines go to the host's
// log through the bridge), the module's version and version line, and the
// process dump written when a worker thread hangs. Any thread may call these;
// dumps run on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CAsyncBridgeAPI;

// Sends "QuoteAPI64--<text>" through the bridge's WriteLog; without a bridge
// (null) the text is dropped. Adds no lock: the bridge serialises.
void WriteDebugLog(CAsyncBridgeAPI* bridge, std::u16string_view text);

// The version compiled into the module (the project's version), as
// "%d.%d.%d.%d".
std::u16string GetModuleVersion();

// "QX Quote API Connected, Version = <version>, ModulePath=<moduleFolder>."
std::u16string GetVersionLine(std::u16string_view moduleFolder);

// The dump file name for a hung thread: "<parent of the module's folder>Logs/
// QuoteAPI_<local yyyymmdd>_<hhmmssmmm>_<threadId>.dmp".
std::u16string DumpFilePath(std::uint32_t threadId);

// Writes a process dump to DumpFilePath(threadId) and logs "GenerateDump.
// b=%d, E=%d, strDump=%s." (1 or 0, the last system error, the file) through
// WriteDebugLog. True when the dump was written.
bool GenerateDump(CAsyncBridgeAPI* bridge, std::uint32_t threadId);
