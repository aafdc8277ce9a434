// qx_symdb_gen: writes the simulated platform's symbol database (and on
// request its holiday and back-adjustment databases, and the host's
// reference records of the same model with the given scenario instruments)
// and prints what it wrote.
//
//   qx_symdb_gen [PATH] [--rows N] [--seed S] [--today YYYYMMDD]
//                [--holiday PATH] [--back-adjustment PATH]
//                [--host-reference PATH [--instrument SYMBOL]...] [--quiet]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/db/host_reference.h"
#include "sim/db/symbol_db_generator.h"

namespace {

// Exits with 2 for a bad command line, while a failed generation or write exits with 1, so scripts
// can tell them apart.
int Usage() {
  std::fprintf(stderr,
               "usage: qx_symdb_gen [PATH] [--rows N] [--seed S] [--today YYYYMMDD] [--holiday PATH]\n"
               "                    [--back-adjustment PATH] [--host-reference PATH [--instrument SYMBOL]...]\n"
               "                    [--quiet]\n");
  return 2;
}

// The whole text must be a base 10 number within min and max: "12x" fails because end stops at the
// x. Empty text needs its own test, since end then points at the terminator as it does after a
// full parse. Overflow saturates in strtoll and falls outside the ranges passed below. *out is
// written only on success.
bool ParseNumber(const char* text, long long min, long long max, long long* out) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (!*text || *end || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sim::db::GeneratorOptions options;
  std::string path, holiday, backAdjustment, reference;
  std::vector<std::string> instruments;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    long long n = 0;
    // The value is consumed before it is checked. When it is rejected, arg still holds the
    // option's name, which matches no later branch, so the chain ends in Usage.
    if (arg == "--rows" && hasValue && ParseNumber(argv[++i], 1, 10000000, &n)) {
      options.rows = n;
    } else if (arg == "--seed" && hasValue && ParseNumber(argv[++i], 0, (1LL << 62), &n)) {
      options.seed = static_cast<std::uint64_t>(n);
    } else if (arg == "--today" && hasValue && ParseNumber(argv[++i], 19900101, 20991231, &n)) {
      options.today = static_cast<std::int32_t>(n);
    } else if (arg == "--holiday" && hasValue) {
      holiday = argv[++i];
    } else if (arg == "--back-adjustment" && hasValue) {
      backAdjustment = argv[++i];
    } else if (arg == "--host-reference" && hasValue) {
      reference = argv[++i];
    } else if (arg == "--instrument" && hasValue) {
      instruments.emplace_back(argv[++i]);
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (!arg.empty() && arg[0] != '-' && path.empty()) {
      // Only the first bare argument becomes the path; a second one ends in Usage.
      path = argv[i];
    } else {
      return Usage();
    }
  }
  if (path.empty() && reference.empty()) return Usage();

  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto t0 = Clock::now();
  const auto db = sim::db::SymbolDatabase::Generate(options);
  const auto t1 = Clock::now();
  std::string error;
  if (!reference.empty()) {
    std::string text;
    const std::string part = reference + ".part";
    // The text is built before a file is touched, so a failure here leaves an existing reference
    // as it was.
    if (!sim::db::HostReferenceScenario(*db, instruments, &text, &error)) {
      std::fprintf(stderr, "qx_symdb_gen: %s\n", error.c_str());
      return 1;
    }
    // The temporary stream is closed at the end of this statement, so the text is flushed before
    // the rename puts it in place.
    std::ofstream(part, std::ios::binary | std::ios::trunc) << text;
    std::error_code ec;
    std::filesystem::rename(part, reference, ec);
    if (ec) {
      std::fprintf(stderr, "qx_symdb_gen: %s: %s\n", reference.c_str(), ec.message().c_str());
      return 1;
    }
    // Without a PATH the run ends here, before the holiday and back-adjustment databases.
    if (path.empty()) return 0;
  }
  if (!db->WriteSymbolDb(path, &error)) {
    std::fprintf(stderr, "qx_symdb_gen: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  // Taken before the optional databases, so the printed file time leaves them out.
  const auto t2 = Clock::now();
  // Pairs each optional path with its writer; an empty path skips it, and the first failure ends
  // the run with the symbol database already written.
  for (const auto& [file, write] : {std::pair{holiday, &sim::db::SymbolDatabase::WriteHolidayDb},
                                    std::pair{backAdjustment, &sim::db::SymbolDatabase::WriteBackAdjustmentDb}}) {
    if (!file.empty() && !((*db).*write)(file, &error)) {
      std::fprintf(stderr, "qx_symdb_gen: %s: %s\n", file.c_str(), error.c_str());
      return 1;
    }
  }
  if (quiet) return 0;

  std::printf("%s: %zu rows (%zu retired), seed %llu, today %d\n", path.c_str(), db->size(), db->RetiredCount(),
              static_cast<unsigned long long>(options.seed), options.today);
  const auto counts = db->CountByKind();
  // Kinds are numbered from 0, so k serves both as enumerator and as index into counts.
  for (int k = 0; k < sim::db::kSymbolKinds; ++k)
    std::printf("  %-10s %8zu\n", sim::db::KindName(static_cast<sim::db::SymbolKind>(k)), counts[k]);
  // With an error code file_size does not throw; a failure prints 0.0 MB, while 1572864 bytes
  // print 1.5 MB.
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  std::printf("  model %.0f ms, file %.0f ms, %.1f MB\n", ms(t1 - t0), ms(t2 - t1),
              ec ? 0.0 : static_cast<double>(bytes) / (1024.0 * 1024.0));
  return 0;
}
