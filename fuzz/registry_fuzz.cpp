// Fuzzes the registry store: arbitrary bytes as one root's store file, then
// a short sequence of reads, writes and deletions with keys, names and
// values from the input. Nothing may crash or leak; with text that survives
// UTF-8 on disk, a value set reads back, its key exists, and a key tree
// deleted no longer exists.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_text.h"
#include "platform/known_folders.h"
#include "platform/registry.h"

namespace {

using platform::RegistryRoot;

const std::string& StoreFolder() {
  static const std::string* dir = [] {
    auto* d = new std::string(qxfuzz::TempFolder("qx_registry_fuzz"));
    setenv(platform::kMachineDirVariable, d->c_str(), 1);
    std::filesystem::create_directories(*d + "/Registry");
    return d;
  }();
  return *dir;
}

const char* FileOf(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::ClassesRoot:
      return "/Registry/HKEY_CLASSES_ROOT.reg";
    case RegistryRoot::CurrentUser:
      return "/Registry/HKEY_CURRENT_USER.reg";
    case RegistryRoot::LocalMachine:
      return "/Registry/HKEY_LOCAL_MACHINE.reg";
  }
  std::abort();
}

// A key path with at least one part ("\" alone or nothing names the root).
bool NamesAKey(const std::u16string& key) { return key.find_first_not_of(u'\\') != std::u16string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& folder = StoreFolder();
  FuzzedDataProvider in(data, size);
  const auto root = static_cast<RegistryRoot>(in.ConsumeIntegralInRange(0, 2));
  const std::string file = in.ConsumeRandomLengthString(4096);
  {
    FILE* f = std::fopen((folder + FileOf(root)).c_str(), "wb");
    if (!f) std::abort();
    if (!file.empty() && std::fwrite(file.data(), 1, file.size(), f) != file.size()) std::abort();
    std::fclose(f);
  }
  for (int step = 0; step < 8 && in.remaining_bytes() > 0; ++step) {
    const int op = in.ConsumeIntegralInRange(0, 4);
    const std::u16string key = qxfuzz::NextWide(in, 64);
    const std::u16string name = qxfuzz::NextWide(in, 32);
    const bool plain = !qxfuzz::HasLoneSurrogate(key) && !qxfuzz::HasLoneSurrogate(name);
    switch (op) {
      case 0:
        (void)platform::RegGetString(root, key, name);
        break;
      case 1: {
        const std::u16string value = qxfuzz::NextWide(in, 64);
        if (!platform::RegSetString(root, key, name, value)) std::abort();
        if (plain && !qxfuzz::HasLoneSurrogate(value)) {
          if (platform::RegGetString(root, key, name) != value) std::abort();
          if (!platform::RegKeyExists(root, key)) std::abort();
        }
        break;
      }
      case 2:
        (void)platform::RegKeyExists(root, key);
        break;
      case 3:
        (void)platform::RegDeleteValue(root, key, name);
        break;
      default:
        (void)platform::RegDeleteTree(root, key);
        if (plain && NamesAKey(key) && platform::RegKeyExists(root, key)) std::abort();
        break;
    }
  }
  return 0;
}
