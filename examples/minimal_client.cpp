// A client of the QXQuoteAPI64 module that knows only the public headers:
// loads the module from an installation, connects, subscribes a stock and a
// future as real-time quotes, prints each quote as it arrives for N seconds,
// disconnects.
//   minimal_client [seconds] [installation root]
#include <qxquote/client.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace qc = qxquote::client;

// Carries the connected state from the module's callbacks to main: OnCommandMsg sets connected_
// under mu_, and WaitConnected blocks on cv_ until it is set.
class Sink : public qc::QuoteEventSink {
 public:
  STDMETHOD(OnCommandMsg)(LONG MsgType, LONG MsgCode, BSTR MsgString) override {
    std::lock_guard lock(mu_);
    // Once true the flag stays true: later messages, whatever their type or code, cannot clear it.
    connected_ = connected_ || (MsgType == 2 && MsgCode == 1 && qc::ToUtf8(MsgString) == "System Connected");
    cv_.notify_all();
    return S_OK;
  }
  STDMETHOD(OnQuoteData)(LONG, LONG, IDispatch* QuoteData) override {
    qc::QuoteFields q;
    if (qc::ReadQuote(QuoteData, &q))
      std::printf("quote %s last %.2f bid %.2f ask %.2f\n", q.symbol.c_str(), q.last / qc::kPriceScale,
                  q.bid / qc::kPriceScale, q.ask / qc::kPriceScale);
    // Piped output is normally block-buffered, so without the flush quotes would show up late and
    // in batches.
    std::fflush(stdout);
    return S_OK;
  }
  bool WaitConnected(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a message that came before this call still
    // counts; wake-ups for other messages go back to waiting until the limit.
    return cv_.wait_for(lock, limit, [&] { return connected_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
};

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, so "abc" subscribes and then unsubscribes without
  // a pause.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string root = argc > 2 ? argv[2] : QX_EXAMPLE_ROOT;
  // Declared before the pointers so that it is destroyed after them, which the early returns rely
  // on.
  qc::Module module;
  ComPtr<IQuoteAPI> api;
  if (FAILED(module.Load(qc::ModulePath(root))) || FAILED(module.CreateQuoteAPI(&api))) {
    std::fprintf(stderr, "cannot load %s\n", qc::ModulePath(root).c_str());
    return 1;
  }
  ComPtr<Sink> sink = qc::MakeSink<Sink>();
  qc::EventConnection events;
  // Advise comes before Connect so that the connected message finds the sink already attached.
  if (!sink || FAILED(events.Advise(api.Get(), sink.Get()))) return 1;
  const LONG connected = qc::Connect(api.Get());
  // A return of 1 or 2 is not enough by itself; the message must also reach the sink within 10
  // seconds.
  if ((connected != 1 && connected != 2) || !sink->WaitConnected(std::chrono::seconds(10))) {
    std::fprintf(stderr, "not connected (%d)\n", static_cast<int>(connected));
    return 1;
  }
  std::printf("System Connected\n");
  ComPtr<pDataParameters> stock, future;
  LONG code = 0;
  qc::NewDataParameters(module, u"QX.S.TWSE.2330", &stock);
  qc::NewDataParameters(module, u"QX.F.TWF.TXF.202406", &future);
  // The braced list holds copies of both pointers, whose extra references end with the loop; a
  // null one is skipped.
  for (const ComPtr<pDataParameters>& p : {stock, future}) {
    BStr symbol;
    if (p && SUCCEEDED(api->SubQuote(1, p.Get(), &code)) && SUCCEEDED(p->get_Symbol(&symbol)))  // 1: quotes
      std::printf("subscribed %s (%d)\n", symbol.ToUtf8().c_str(), static_cast<int>(code));
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (const ComPtr<pDataParameters>& p : {stock, future})
    if (p) api->UnsubQuote(1, p.Get(), &code);
  events.Unadvise();
  api->Disconnect();
  api.Reset();  // every object of the module goes before the module
  stock.Reset();
  future.Reset();
  return 0;
}
