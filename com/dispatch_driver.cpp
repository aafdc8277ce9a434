// Out-of-line parts of the dispatch driver: the call itself and name lookup.
#include "com/dispatch_driver.h"

namespace qx::com {

HRESULT CallDispatch(IDispatch* disp, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) noexcept {
  if (!disp) return E_POINTER;
  DISPPARAMS none{};
  DISPPARAMS dp = params ? *params : none;  // the callee gets a copy: the caller's stay as they are
  DISPID putId = DISPID_PROPERTYPUT;
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    dp.rgdispidNamedArgs = &putId;
    dp.cNamedArgs = 1;
  }
  // A result that the caller does not want is cleared here (nothing to free
  // when the callee left it empty, the common case for events).
  VARIANT discard;
  discard.vt = VT_EMPTY;
  VARIANT* out = &discard;
  if (result) {
    VariantInit(result);
    out = result;
  }
  EXCEPINFO excep{};
  UINT argErr = 0;
  HRESULT hr = disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, out, &excep, &argErr);
  if (hr == DISP_E_EXCEPTION) {
    if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
    hr = FAILED(excep.scode) ? excep.scode : E_FAIL;
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
  }
  if (!result && discard.vt != VT_EMPTY) VariantClear(&discard);
  return hr;
}

HRESULT GetDispatchId(IDispatch* disp, LPCOLESTR name, DISPID* id) noexcept {
  if (!id) return E_POINTER;
  *id = DISPID_UNKNOWN;
  if (!disp || !name) return E_POINTER;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  return disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

}  // namespace qx::com
