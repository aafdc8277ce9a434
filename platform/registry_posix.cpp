// The registry store: one text file per root under <machine folder>/Registry.
// Each line is "K\t<key path>" or "V\t<value name>\t<value>", a value line
// belonging to the key line above it; '%', tab, CR and LF are written as %XX.
// Writers lock the file and replace it whole (temporary file + rename);
// readers read it without a lock and always see a complete version.
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_internal.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/text_internal.h"

namespace platform {

namespace {

// A value with an empty name is the key's default value. Names compare case-insensitively, so a
// key should hold at most one value per folded name.
struct Value {
  std::u16string name;
  std::u16string data;
};

// Keys form a flat list: a sub-key is tied to its parent only by its path prefix, which is what
// RegDeleteTree matches on.
struct Key {
  std::u16string path;  // parts joined by "\", spelling as first created
  std::vector<Value> values;
};

using Store = std::vector<Key>;

// These names are part of the file paths on disk, so changing one detaches the data already stored
// under it.
const char* RootFileName(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::ClassesRoot:
      return "HKEY_CLASSES_ROOT";
    case RegistryRoot::CurrentUser:
      return "HKEY_CURRENT_USER";
    case RegistryRoot::LocalMachine:
      return "HKEY_LOCAL_MACHINE";
  }
  return "HKEY_UNKNOWN";
}

// Both views name the same store in a 64-bit process.
std::string StorePath(RegistryRoot root, RegistryView /*view*/, bool createFolder) {
  // CurrentUser, for example, resolves to <machine folder>/Registry/HKEY_CURRENT_USER.reg. Only
  // writers ask for the folder to be created, so a read leaves the disk as it was.
  std::string dir = detail::ToUtf8(GetMachineFolder()) + "/Registry";
  if (createFolder) detail::MakeDirectories(dir);
  return dir + "/" + RootFileName(root) + ".reg";
}

// "A\\B\\\\C\\" -> "A\\B\\C": empty parts are dropped.
std::u16string NormalizeKey(const std::u16string& key) {
  std::u16string out;
  std::size_t i = 0;
  while (i < key.size()) {
    std::size_t j = key.find(u'\\', i);
    // With no separator left, the last part runs to the end of the string; i then becomes size +
    // 1, which ends the loop.
    if (j == std::u16string::npos) j = key.size();
    if (j > i) {
      if (!out.empty()) out.push_back(u'\\');
      out.append(key, i, j - i);
    }
    i = j + 1;
  }
  return out;
}

// Tab and LF delimit the file format, so they must not appear raw in names or data, and "%" is
// escaped to keep decoding unambiguous. "50%" followed by a tab becomes "50%25%09". Working on
// bytes is sound because UTF-8 uses no ASCII bytes inside multi-byte characters.
std::string Escape(const std::u16string& text) {
  std::string out;
  for (char c : detail::ToUtf8(text)) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '\t':
        out += "%09";
        break;
      case '\n':
        out += "%0A";
        break;
      case '\r':
        out += "%0D";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes Escape on bytes first and converts from UTF-8 only at the end, so a character whose bytes
// were escaped separately still decodes whole. "%0A" gives 0 * 16 + 10 = 10, a line feed. A "%"
// without two hex digits after it is kept literally.
std::u16string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexDigit(text[i + 1]);
      int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return detail::FromUtf8(out);
}

// Tolerant reader: lines of another shape, value lines before the first key and value lines
// without a second tab are skipped. Since Serialize writes only what is in the Store, the next
// successful update drops such lines from the file.
Store Parse(const std::string& text) {
  Store store;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.size() >= 2 && line[0] == 'K' && line[1] == '\t') {
      store.push_back(Key{Unescape(line.substr(2)), {}});
    } else if (line.size() >= 2 && line[0] == 'V' && line[1] == '\t' && !store.empty()) {
      std::string_view rest = line.substr(2);
      // Tabs inside names and data are escaped, so the first raw tab is the separator.
      std::size_t tab = rest.find('\t');
      if (tab == std::string_view::npos) continue;
      store.back().values.push_back(Value{Unescape(rest.substr(0, tab)), Unescape(rest.substr(tab + 1))});
    }
  }
  return store;
}

std::string Serialize(const Store& store) {
  std::string out;
  for (const Key& k : store) {
    out += "K\t" + Escape(k.path) + "\n";
    for (const Value& v : k.values) out += "V\t" + Escape(v.name) + "\t" + Escape(v.data) + "\n";
  }
  return out;
}

// Linear search, first match wins. The pointer refers into the vector, so adding or erasing keys
// invalidates it.
Key* FindKey(Store& store, const std::u16string& path) {
  for (Key& k : store)
    if (EqualsAsciiNoCase(k.path, path)) return &k;
  return nullptr;
}

bool IsSameOrBelow(const std::u16string& path, const std::u16string& key) {
  if (key.empty()) return true;
  if (path.size() < key.size()) return false;
  if (!EqualsAsciiNoCase(std::u16string_view(path).substr(0, key.size()), key)) return false;
  // The character after the prefix must be a separator: for key "Soft", "Soft\App" matches but
  // "Software" does not, as its unit at index 4 is "w".
  return path.size() == key.size() || path[key.size()] == u'\\';
}

bool ReadStore(RegistryRoot root, RegistryView view, Store* store) {
  std::string text;
  // A file that cannot be read is reported like a missing one, and *store is left untouched.
  if (!detail::ReadWholeFile(StorePath(root, view, false), &text)) return false;
  *store = Parse(text);
  return true;
}

// Applies `change` to the store under the writers' lock; `change` answers
// whether it modified anything. The result is what `change` answered.
template <typename F>
bool UpdateStore(RegistryRoot root, RegistryView view, F change) {
  bool result = false;
  // Parsing happens inside the callback, under the lock, so a change is applied to the latest
  // version and not to a copy another writer has since replaced.
  bool ok = detail::UpdateFileLocked(StorePath(root, view, true), [&](std::string& text) {
    Store store = Parse(text);
    result = change(store);
    // When nothing changed, the text stays as read and the false result is passed on to the file
    // helper.
    if (result) text = Serialize(store);
    return result;
  });
  return ok && result;
}

}  // namespace

// A missing file, key and value all end in the same error code, so callers cannot tell them apart.
std::optional<std::u16string> RegGetString(RegistryRoot root, const std::u16string& key, const std::u16string& name,
                                           RegistryView view) {
  Store store;
  if (!ReadStore(root, view, &store)) {
    SetLastError(ERROR_FILE_NOT_FOUND_CODE);
    return std::nullopt;
  }
  Key* k = FindKey(store, NormalizeKey(key));
  if (!k) {
    SetLastError(ERROR_FILE_NOT_FOUND_CODE);
    return std::nullopt;
  }
  for (const Value& v : k->values)
    if (EqualsAsciiNoCase(v.name, name)) return v.data;
  SetLastError(ERROR_FILE_NOT_FOUND_CODE);
  return std::nullopt;
}

bool RegSetString(RegistryRoot root, const std::u16string& key, const std::u16string& name, const std::u16string& value,
                  RegistryView view) {
  const std::u16string path = NormalizeKey(key);
  return UpdateStore(root, view, [&](Store& store) {
    // Create the key and every missing parent.
    std::size_t i = 0;
    // For "A\B\C" the prefixes tried are "A", "A\B" and, once no separator is found, the whole
    // path. Parents come first, and keys that exist keep their stored spelling.
    for (;;) {
      std::size_t j = path.find(u'\\', i);
      std::u16string prefix = path.substr(0, j);
      if (!FindKey(store, prefix)) store.push_back(Key{prefix, {}});
      if (j == std::u16string::npos) break;
      i = j + 1;
    }
    // Looked up only after the loop, because push_back may have moved the keys. The loop ensures
    // that the key exists, so the result is not null.
    Key* k = FindKey(store, path);
    for (Value& v : k->values) {
      if (EqualsAsciiNoCase(v.name, name)) {
        // Only the data is replaced; the name keeps the spelling it was first stored with.
        v.data = value;
        return true;
      }
    }
    k->values.push_back(Value{name, value});
    return true;
  });
}

// A root exists even before its file does. Unlike the readers and deleters here, this function
// sets no error itself when the key is missing.
bool RegKeyExists(RegistryRoot root, const std::u16string& key, RegistryView view) {
  const std::u16string path = NormalizeKey(key);
  if (path.empty()) return true;  // the root itself
  Store store;
  if (!ReadStore(root, view, &store)) return false;
  return FindKey(store, path) != nullptr;
}

bool RegDeleteValue(RegistryRoot root, const std::u16string& key, const std::u16string& name, RegistryView view) {
  const std::u16string path = NormalizeKey(key);
  bool ok = UpdateStore(root, view, [&](Store& store) {
    Key* k = FindKey(store, path);
    if (!k) return false;
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
      if (EqualsAsciiNoCase(it->name, name)) {
        // Erasing invalidates the iterator, so the loop must end here. The key stays, even with no
        // values left.
        k->values.erase(it);
        return true;
      }
    }
    return false;
  });
  if (!ok) SetLastError(ERROR_FILE_NOT_FOUND_CODE);
  return ok;
}

bool RegDeleteTree(RegistryRoot root, const std::u16string& key, RegistryView view) {
  const std::u16string path = NormalizeKey(key);
  bool ok = UpdateStore(root, view, [&](Store& store) {
    if (!FindKey(store, path)) return false;
    // The presence check above is needed because erase_if alone would not tell the caller whether
    // the key existed.
    std::erase_if(store, [&](const Key& k) { return IsSameOrBelow(k.path, path); });
    return true;
  });
  if (!ok) SetLastError(ERROR_FILE_NOT_FOUND_CODE);
  return ok;
}

}  // namespace platform
