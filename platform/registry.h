// The registry store: string values under hierarchical keys, kept as files
// under the machine folder (see known_folders.h). Key paths use "\" between
// their parts and compare case-insensitively (ASCII), as on the home platform.
// All functions are thread-safe and safe between processes.
#pragma once

#include <optional>
#include <string>

namespace platform {

enum class RegistryRoot { ClassesRoot, CurrentUser, LocalMachine };

// Default is the process's own view; View64 names the 64-bit view explicitly.
// This is a 64-bit process, so both resolve to the same store.
enum class RegistryView { Default, View64 };

// Reads the string value `name` (empty name = the key's default value).
// Returns nullopt when the key or the value does not exist.
std::optional<std::u16string> RegGetString(RegistryRoot root, const std::u16string& key, const std::u16string& name,
                                           RegistryView view = RegistryView::Default);

// Creates the key (and its parents) when missing and sets the value.
bool RegSetString(RegistryRoot root, const std::u16string& key, const std::u16string& name, const std::u16string& value,
                  RegistryView view = RegistryView::Default);

bool RegKeyExists(RegistryRoot root, const std::u16string& key, RegistryView view = RegistryView::Default);

// Removes one value; false when it did not exist.
bool RegDeleteValue(RegistryRoot root, const std::u16string& key, const std::u16string& name,
                    RegistryView view = RegistryView::Default);

// Removes a key with all its values and sub-keys; false when it did not exist.
bool RegDeleteTree(RegistryRoot root, const std::u16string& key, RegistryView view = RegistryView::Default);

}  // namespace platform
