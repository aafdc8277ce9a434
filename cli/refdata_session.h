// The reference-data runs of qxquote: `search`, `info`, `name` and `hot`
// connect the module to the embedded simulated platform, ask their question
// through the automation interface, print the answer (plain lines or one
// JSON object) and disconnect. RunReference is called once, on the main
// thread.
#pragma once

#include <filesystem>

#include "cli/options.h"

namespace qxcli {

// The run of a reference-data command line; answers the exit code: 0 with
// an answer, 1 when the answer is empty or the set-up failed.
int RunReference(const CommandLine& cl, const std::filesystem::path& root);

}  // namespace qxcli
