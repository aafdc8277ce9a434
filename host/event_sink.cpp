/*
 * Connects an event sink to a COM connection point and disconnects it again; the point and cookie
 * that AdviseSink gives out are what UnadviseSink needs later.
 */
#include "host/event_sink.h"

#include <utility>

namespace qx::host {

bool AdviseSink(IUnknown* source, REFIID events, IUnknown* sink, ComPtr<IConnectionPoint>* point, DWORD* cookie) {
  ComPtr<IConnectionPointContainer> container;
  ComPtr<IConnectionPoint> found;
  DWORD advised = 0;
  if (!source || FAILED(source->QueryInterface(IID_IConnectionPointContainer, container.ReleaseAndGetVoidAddress())) ||
      !container || FAILED(container->FindConnectionPoint(events, found.ReleaseAndGetAddressOf())) || !found ||
      FAILED(found->Advise(sink, &advised)))
    return false;
  *point = std::move(found);
  *cookie = advised;
  return true;
}

void UnadviseSink(ComPtr<IConnectionPoint>* point, DWORD cookie) {
  // A zero cookie counts as not advised, and then only the reference is dropped.
  if (cookie && *point) (*point)->Unadvise(cookie);
  point->Reset();
}

}  // namespace qx::host
