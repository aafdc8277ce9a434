// Text dumps of quote store records: WriteStoreDump writes the records behind
// the client's subscriptions into a file, DumpRecord one record with the
// records it names by cookie. They run on the calling thread; the records
// must not be destroyed meanwhile (the caller holds its map's lock).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

class CBaseData;

// One entry of the record map: a subscription topic and its store record
// (borrowed; may be null).
struct StoreDumpEntry {
  std::u16string topic;
  CBaseData* record;
};

// Writes every entry whose topic's first "."-separated piece is "QX" with
// DumpRecord, then a line of 32 asterisks. An empty fileName means
// "<moduleFolder>.Dump<hhmmssmmm>.txt" (local time; the own module folder
// when moduleFolder is empty). The file appears complete or not at all (it is
// written as "<name>.part" and then renamed). Answers the file written, or
// empty when it cannot be written (then no file of that name is made).
std::u16string WriteStoreDump(std::u16string_view fileName, const std::vector<StoreDumpEntry>& records,
                              std::u16string_view moduleFolder = {});

// Writes `record` under `name` (lines end in CR LF, text in UTF-8): its topic,
// data id and item lists, then, one indent level deeper, every record that
// its cookie, hash cookie, data and hash data items name (a cookie no longer
// registered gives a "Null Point" block). A record that is already being
// dumped further up the same path is written as one "RECURSION :: <name>"
// line instead of being followed, so records that contain themselves end.
void DumpRecord(std::FILE* file, CBaseData* record, std::u16string_view name, std::u16string_view indent);
