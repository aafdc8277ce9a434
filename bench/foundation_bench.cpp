// Foundation costs, each beside its plain baseline in the same run:
//   - a global-interface-table get against a locked std::unordered_map look-up;
//   - Invoke by DISPID with three arguments against the direct vtable call;
//   - a thread-message post plus get against a bare mutex + condition-variable
//     + deque queue, one producer and one consumer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "com/comptr.h"
#include "com/dispatch.h"
#include "com/git.h"
#include "com/object.h"
#include "com/oleauto.h"
#include "platform/message_queue.h"
#include "platform/thread.h"

// ---- A small dual interface for the dispatch comparison --------------------
#define QX_qdBenchSample_MEMBERS(METHOD, PROPGET, PROPPUT) \
  METHOD(1, Set3, (LONG a, LONG b, LONG c))                \
  METHOD(2, Add3, (LONG a, LONG b, LONG c, LONG * pResult))
// The number in each METHOD row is the DISPID that the Invoke benches below pass as a literal: 1
// for Set3, 2 for Add3.
QX_DUAL_INTERFACE(qdBenchSample, "{6D0C4E41-6B0B-4C51-9B5C-0B1D1B6F4A01}", QX_qdBenchSample_MEMBERS)

class CBenchSample : public qx::com::ObjectRoot, public qx::com::DispatchImpl<CBenchSample, qdBenchSample> {
 public:
  QX_INTERFACES(CBenchSample, QX_INTERFACE(qdBenchSample), QX_INTERFACE_VIA(IDispatch, qdBenchSample))
  HRESULT STDMETHODCALLTYPE Set3(LONG a, LONG b, LONG c) override {
    // Stored in a member so that the call has an effect the benches can read back through the
    // implementation pointer.
    sum = a + b + c;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Add3(LONG a, LONG b, LONG c, LONG* pResult) override {
    *pResult = a + b + c;
    return S_OK;
  }
  LONG sum = 0;
};

namespace {

// The returned pointer carries the reference; the null first argument means the object is not
// aggregated.
ComPtr<qdBenchSample> MakeSample() {
  ComPtr<qdBenchSample> p;
  qx::com::CreateInstance<CBenchSample>(nullptr, IidOf<qdBenchSample>(), p.ReleaseAndGetVoidAddress());
  return p;
}

// ---- Global interface table against a locked map ---------------------------
void BM_GitGet(benchmark::State& state) {
  ComPtr<IGlobalInterfaceTable> git;
  CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf());
  ComPtr<qdBenchSample> obj = MakeSample();
  std::vector<DWORD> cookies(1000);
  // One object is registered under 1,000 cookies: the table reaches a realistic size for look-ups
  // without 1,000 objects.
  for (auto& c : cookies) git->RegisterInterfaceInGlobal(obj.Get(), IidOf<qdBenchSample>(), &c);
  std::size_t i = 0;
  for (auto _ : state) {
    IUnknown* p = nullptr;
    // The get hands out a counted reference, so the Release below is part of each timed round.
    git->GetInterfaceFromGlobal(cookies[i++ % cookies.size()], IID_IUnknown, reinterpret_cast<void**>(&p));
    benchmark::DoNotOptimize(p);
    p->Release();
  }
  // The table is global and outlives this bench, so the entries are taken out again before the
  // object goes.
  for (auto c : cookies) git->RevokeInterfaceFromGlobal(c);
}
BENCHMARK(BM_GitGet);

void BM_LockedMapGet(benchmark::State& state) {
  ComPtr<qdBenchSample> obj = MakeSample();
  std::mutex m;
  std::unordered_map<DWORD, IUnknown*> map;
  std::vector<DWORD> cookies(1000);
  for (DWORD k = 0; k < cookies.size(); ++k) {
    // Distinct keys with gaps, 256, 263, 270 up to 7249, instead of a dense run.
    cookies[k] = 0x100 + k * 7;
    // The map holds plain pointers without a reference; obj, declared earlier, outlives it.
    map[cookies[k]] = obj.Get();
  }
  std::size_t i = 0;
  for (auto _ : state) {
    IUnknown* p = nullptr;
    {
      // The lock also covers the AddRef. In a shared table, releasing it earlier would let another
      // thread remove the entry and free the object between the look-up and the AddRef.
      std::lock_guard<std::mutex> g(m);
      auto it = map.find(cookies[i++ % cookies.size()]);
      if (it != map.end()) {
        p = it->second;
        p->AddRef();
      }
    }
    benchmark::DoNotOptimize(p);
    p->Release();
  }
}
BENCHMARK(BM_LockedMapGet);

// ---- Invoke by DISPID against the direct call ------------------------------
// Three 32-bit arguments; then the same with a fourth, by-reference out
// argument, the shape of most of the system's methods.
void BM_DirectVtableCall(benchmark::State& state) {
  CBenchSample* impl = nullptr;
  ComPtr<qdBenchSample> obj;
  qx::com::MakeObject<CBenchSample>(&obj, &impl);
  // A volatile pointer is read anew in each iteration, which keeps the compiler from resolving the
  // virtual call at compile time and inlining it.
  qdBenchSample* volatile p = obj.Get();
  LONG a = 1;
  for (auto _ : state) {
    p->Set3(a, 2, 3);
    benchmark::DoNotOptimize(impl->sum);
  }
}
BENCHMARK(BM_DirectVtableCall);

void BM_InvokeByDispid(benchmark::State& state) {
  CBenchSample* impl = nullptr;
  ComPtr<qdBenchSample> obj;
  qx::com::MakeObject<CBenchSample>(&obj, &impl);
  IDispatch* volatile disp = obj.Get();
  VARIANT args[3];
  for (int k = 0; k < 3; ++k) {  // reverse order: c, b, a
    VariantInit(&args[k]);
    args[k].vt = VT_I4;
    // DISPPARAMS holds arguments last first: args[0] = 3 is c, args[1] = 2 is b and args[2] = 1 is
    // a.
    args[k].lVal = 3 - k;
  }
  // Three positional arguments and no named ones.
  DISPPARAMS dp{args, nullptr, 3, 0};
  for (auto _ : state) {
    disp->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(impl->sum);
  }
  // The loop does not look at Invoke's result code; sum stays 0 if no call reaches Set3, while 1 +
  // 2 + 3 gives 6.
  if (impl->sum != 6) state.SkipWithError("Invoke gave a wrong result");
}
BENCHMARK(BM_InvokeByDispid);

void BM_DirectVtableCallWithOut(benchmark::State& state) {
  ComPtr<qdBenchSample> obj = MakeSample();
  qdBenchSample* volatile p = obj.Get();
  LONG r = 0;
  LONG a = 1;
  for (auto _ : state) {
    // The out argument points to a local, so this call carries the same four parameters as its
    // Invoke counterpart.
    p->Add3(a, 2, 3, &r);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DirectVtableCallWithOut);

void BM_InvokeByDispidWithOut(benchmark::State& state) {
  ComPtr<qdBenchSample> obj = MakeSample();
  IDispatch* volatile disp = obj.Get();
  LONG r = 0;
  VARIANT args[4];
  // Reverse order: pResult (by reference), c, b, a.
  VariantInit(&args[0]);
  args[0].vt = VT_I4 | VT_BYREF;
  // The by-reference argument carries the address of r, where the result is checked after the
  // loop, so r must live as long as the argument array is used.
  args[0].plVal = &r;
  for (int k = 1; k < 4; ++k) {
    VariantInit(&args[k]);
    args[k].vt = VT_I4;
    // The index is shifted by one because slot 0 holds the out argument: slots 1, 2 and 3 get 3, 2
    // and 1 for c, b and a.
    args[k].lVal = 4 - k;
  }
  DISPPARAMS dp{args, nullptr, 4, 0};
  for (auto _ : state) {
    disp->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(r);
  }
  if (r != 6) state.SkipWithError("Invoke gave a wrong result");
}
BENCHMARK(BM_InvokeByDispidWithOut);

// ---- Thread messages against a bare queue ----------------------------------
constexpr int kBatch = 100000;

void BM_ThreadMessagePostGet(benchmark::State& state) {
  // Leaves room for 1,048,576 messages, so a whole batch of 100,000 can wait if the consumer falls
  // behind. Set before the consumer thread starts.
  platform::SetMessageQueueLimit(1u << 20);
  std::atomic<std::uint32_t> consumerId{0};
  std::atomic<long> received{0};
  platform::Thread consumer = platform::Thread::Start(
      [&] {
        // The queue is created before the thread id is published, since the producer starts
        // posting as soon as it sees a nonzero id.
        platform::EnsureMessageQueue();
        consumerId = platform::GetCurrentThreadId();
        platform::MSG msg;
        while (platform::GetMessage(&msg)) received.fetch_add(1, std::memory_order_relaxed);
      },
      platform::ThreadOptions{true, u"bench-consumer"});
  while (consumerId == 0) std::this_thread::yield();
  long posted = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) {
      while (!platform::PostThreadMessage(consumerId, platform::WM_USER + 1, k, posted)) std::this_thread::yield();
      // Counts over all iterations, as received does, so comparing the two shows when the consumer
      // has caught up.
      ++posted;
    }
    while (received.load(std::memory_order_relaxed) < posted) std::this_thread::yield();
  }
  // WM_QUIT makes GetMessage answer false, which ends the consumer's loop; without it Join would
  // not return.
  platform::PostThreadMessage(consumerId, platform::WM_QUIT, 0, 0);
  consumer.Join();
  state.SetItemsProcessed(posted);
  // Puts the default limit back for the benches that run later in this process.
  platform::SetMessageQueueLimit(platform::kDefaultMessageQueueLimit);
}
BENCHMARK(BM_ThreadMessagePostGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareQueuePostGet(benchmark::State& state) {
  struct Item {
    std::uint32_t msg;
    std::uintptr_t w;
    std::intptr_t l;
  };
  std::mutex m;
  std::condition_variable cv;
  std::deque<Item> q;
  std::atomic<long> received{0};
  std::thread consumer([&] {
    for (;;) {
      std::unique_lock<std::mutex> lk(m);
      // The predicate guards against spurious wake-ups and against a notification sent before the
      // wait began.
      cv.wait(lk, [&] { return !q.empty(); });
      Item it = q.front();
      q.pop_front();
      // Unlocked before the item is counted, so the producer can push meanwhile.
      lk.unlock();
      // The quit item comes last in a first-in, first-out queue, so the items before it have been
      // counted by then.
      if (it.msg == platform::WM_QUIT) return;
      received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  long posted = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) {
      {
        std::lock_guard<std::mutex> g(m);
        // Carries the same message number and two parameters as the thread-message bench.
        q.push_back({platform::WM_USER + 1, static_cast<std::uintptr_t>(k), posted});
      }
      cv.notify_one();
      ++posted;
    }
    while (received.load(std::memory_order_relaxed) < posted) std::this_thread::yield();
  }
  {
    std::lock_guard<std::mutex> g(m);
    q.push_back({platform::WM_QUIT, 0, 0});
  }
  cv.notify_one();
  consumer.join();
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_BareQueuePostGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
