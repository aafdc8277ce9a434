// The life of an unconnected QuoteAPI object through the module loaded from
// the installation layout: creation and final release (the teardown with no
// thread, bridge or record to end), per object.
//
//   build/<dir>/bin/quote_api_life_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "com/class_registry.h"
#include "com/comptr.h"
#include "common/utf.h"
#include "include/qxquote/classes.h"
#include "include/qxquote/quote_api.h"
#include "platform/known_folders.h"
#include "platform/module.h"

namespace {

ComPtr<IClassFactory>& Factory() {
  static ComPtr<IClassFactory> factory = [] {
    const auto machine = std::filesystem::temp_directory_path() / ("qx_life_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(machine);
    setenv(platform::kMachineDirVariable, machine.c_str(), 1);
    ComPtr<IClassFactory> f;
    platform::ModuleHandle module = nullptr;
    ::GetClassObjectFromModule(qx::Utf8ToUtf16(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/QXQuoteAPI64.so"),
                               qxquote::CLSID_QuoteAPI, IID_IClassFactory, f.ReleaseAndGetVoidAddress(), &module);
    return f;
  }();
  return factory;
}

void BM_CreateReleaseUnconnected(benchmark::State& state) {
  ComPtr<IClassFactory>& factory = Factory();
  if (!factory) {
    state.SkipWithError("no class object");
    return;
  }
  for (auto _ : state) {
    ComPtr<IQuoteAPI> api;
    factory->CreateInstance(nullptr, IidOf<IQuoteAPI>(), api.ReleaseAndGetVoidAddress());
    benchmark::DoNotOptimize(api.Get());
    api.Reset();
  }
}
BENCHMARK(BM_CreateReleaseUnconnected)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
