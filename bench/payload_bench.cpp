// A full load of a million-tick history from a named section: OpenPayload
// over a store record, then the archive array of Ticker2 widened into a
// PodArray<Ticker3> by ReadArray, beside a memcpy of the 144 MB it produces.
// The load is measured into the array an object holds (a reload, as on each
// full payload after the first) and into a new array (an object's first).
// Two more reference points widen the same ticks from plain memory: into a
// buffer reused across iterations, and into a freshly value-initialised
// std::vector<Ticker3> (zeroed, then overwritten).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contracts/series.h"
#include "data/payload.h"
#include "host/base_data.h"
#include "platform/shared_memory.h"
#include "sim/store/store_control.h"

namespace {

namespace series = qx::contracts::series;
using series::Ticker2;
using series::Ticker3;

constexpr std::size_t kTicks = 1000000;
constexpr std::size_t kOutBytes = kTicks * sizeof(Ticker3);

std::vector<std::uint8_t> TickImages() {
  std::vector<std::uint8_t> bytes;
  qx::data::WriteCount(bytes, kTicks);
  const std::size_t head = bytes.size();
  bytes.resize(head + kTicks * sizeof(Ticker2));
  for (std::size_t i = 0; i < kTicks; ++i) {
    Ticker2 t{};
    t.date = 20241224;
    t.time = static_cast<std::int32_t>(90000 + i % 50000);
    t.price = static_cast<std::int64_t>(1000 + i % 97) * 10000000000;
    t.quantity = static_cast<std::int32_t>(i % 13 + 1);
    t.volume = static_cast<std::int64_t>(i);
    std::memcpy(bytes.data() + head + i * sizeof(Ticker2), &t, sizeof t);
  }
  return bytes;
}

// The history in a named section, and a store record naming it.
struct Published {
  Published() : images(TickImages()), rec(u"KS.BENCH") {
    const std::string ascii = "qx.payload_bench." + std::to_string(getpid());
    const std::u16string name(ascii.begin(), ascii.end());
    section = platform::SharedSection::Create(name, images.size());
    if (!section || !section.Write(0, images.data(), images.size())) return;
    rec->SetHashString(series::kKeyHistoryData, name);
    rec->SetHashInt64(series::kKeyHistoryDataLen, static_cast<std::int64_t>(images.size()));
    record = CBaseData::FromCookie(rec.Cookie(), nullptr);
  }
  std::vector<std::uint8_t> images;
  platform::SharedSection section;
  sim::store::StoreRecord rec;
  std::unique_ptr<CBaseData> record;
};

Published& History() {
  static Published p;
  return p;
}

void BM_LoadFromSection(benchmark::State& state) {
  Published& h = History();
  if (!h.record) {
    state.SkipWithError("the section could not be published");
    return;
  }
  qx::data::PodArray<Ticker3> ticks;
  for (auto _ : state) {
    qx::data::Payload payload = qx::data::OpenPayload(*h.record, qx::data::PayloadKeys::kHistory);
    qx::data::PayloadReader in(payload.Data(), payload.Size());
    if (!qx::data::ReadArray<Ticker2, Ticker3>(in, &ticks) || ticks.size() != kTicks) {
      state.SkipWithError("the load failed");
      return;
    }
    benchmark::DoNotOptimize(ticks.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutBytes));
}
BENCHMARK(BM_LoadFromSection)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first load of an object: the array's memory is new, and the kernel
// supplies (and zeroes) each of its pages on the first write.
void BM_FirstLoadFromSection(benchmark::State& state) {
  Published& h = History();
  if (!h.record) {
    state.SkipWithError("the section could not be published");
    return;
  }
  for (auto _ : state) {
    qx::data::PodArray<Ticker3> ticks;
    qx::data::Payload payload = qx::data::OpenPayload(*h.record, qx::data::PayloadKeys::kHistory);
    qx::data::PayloadReader in(payload.Data(), payload.Size());
    if (!qx::data::ReadArray<Ticker2, Ticker3>(in, &ticks) || ticks.size() != kTicks) {
      state.SkipWithError("the load failed");
      return;
    }
    benchmark::DoNotOptimize(ticks.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutBytes));
}
BENCHMARK(BM_FirstLoadFromSection)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the load pays the kernel alone: mapping the section, one read per
// page of its 88 MB, unmapping.
void BM_MapSectionOnly(benchmark::State& state) {
  Published& h = History();
  if (!h.record) {
    state.SkipWithError("the section could not be published");
    return;
  }
  for (auto _ : state) {
    qx::data::Payload payload = qx::data::OpenPayload(*h.record, qx::data::PayloadKeys::kHistory);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < payload.Size(); i += 4096) sum += payload.Data()[i];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_MapSectionOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyOutputBytes(benchmark::State& state) {
  std::vector<std::uint8_t> from(kOutBytes, 1), to(kOutBytes, 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kOutBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutBytes));
}
BENCHMARK(BM_MemcpyOutputBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void Widen(const std::uint8_t* src, Ticker3* dst) {
  for (std::size_t i = 0; i < kTicks; ++i) {
    std::memcpy(static_cast<void*>(dst + i), src + i * sizeof(Ticker2), sizeof(Ticker2));
    std::memset(reinterpret_cast<std::uint8_t*>(dst + i) + sizeof(Ticker2), 0, sizeof(Ticker3) - sizeof(Ticker2));
  }
}

void BM_WidenIntoReusedBuffer(benchmark::State& state) {
  const std::vector<std::uint8_t>& images = History().images;
  std::vector<Ticker3> out(kTicks);
  for (auto _ : state) {
    Widen(images.data() + 6, out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutBytes));
}
BENCHMARK(BM_WidenIntoReusedBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WidenIntoFreshVector(benchmark::State& state) {
  const std::vector<std::uint8_t>& images = History().images;
  for (auto _ : state) {
    std::vector<Ticker3> out(kTicks);
    Widen(images.data() + 6, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutBytes));
}
BENCHMARK(BM_WidenIntoFreshVector)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
