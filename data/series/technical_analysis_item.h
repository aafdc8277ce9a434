// CTechanicalAnalysisItem: the TechanicalAnalysisItem automation object
// (qdiTechanicalAnalysisItem) that a client creates and passes to
// TechanicalAnalysis::GetItem to receive one bar. A plain property bag: every
// property stores what is written; SetOptValue / GetOptValue keep a map of
// 64-bit values by case-sensitive key (INT64_MIN for an absent key). The map
// is never cleared: keys of an earlier bar remain until overwritten.
//
// Created through its class object; the creator owns the reference.
// Free-threaded and lock-free like DataParameters: any thread may call it,
// but a client must not write on one thread while another reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "com/dispatch.h"
#include "com/object.h"
#include "include/qxquote/technical_analysis.h"

namespace qx::data::series {

class CTechanicalAnalysisItem : public qx::com::ObjectRoot,
                                public qx::com::DispatchImpl<CTechanicalAnalysisItem, qdiTechanicalAnalysisItem> {
 public:
  QX_INTERFACES(CTechanicalAnalysisItem, QX_INTERFACE(qdiTechanicalAnalysisItem),
                QX_INTERFACE_VIA(IDispatch, qdiTechanicalAnalysisItem))

#define QX_TAI_PROPERTY(Name, Type, member)     \
  STDMETHOD(get_##Name)(Type * pVal) override { \
    if (pVal) *pVal = member;                   \
    return S_OK;                                \
  }                                             \
  STDMETHOD(put_##Name)(Type newVal) override { \
    member = newVal;                            \
    return S_OK;                                \
  }
  QX_TAI_PROPERTY(ItemIndex, LONG, m_nItemIndex)
  QX_TAI_PROPERTY(Date, LONG, m_nDate)
  QX_TAI_PROPERTY(Time, LONG, m_nTime)
  QX_TAI_PROPERTY(Open, LONGLONG, m_llOpen)
  QX_TAI_PROPERTY(High, LONGLONG, m_llHigh)
  QX_TAI_PROPERTY(Low, LONGLONG, m_llLow)
  QX_TAI_PROPERTY(Close, LONGLONG, m_llClose)
  QX_TAI_PROPERTY(Volume, LONGLONG, m_llVolume)
  QX_TAI_PROPERTY(UpTick, LONG, m_nUpTick)
  QX_TAI_PROPERTY(UpVolume, LONG, m_nUpVolume)
  QX_TAI_PROPERTY(DownTick, LONG, m_nDownTick)
  QX_TAI_PROPERTY(DownVolume, LONG, m_nDownVolume)
  QX_TAI_PROPERTY(UnchVolume, LONG, m_nUnchVolume)
  QX_TAI_PROPERTY(UpVolume2, LONGLONG, m_llUpVolume2)
  QX_TAI_PROPERTY(DownVolume2, LONGLONG, m_llDownVolume2)
  QX_TAI_PROPERTY(UnchVolume2, LONGLONG, m_llUnchVolume2)
#undef QX_TAI_PROPERTY

  STDMETHOD(SetOptValue)(BSTR strVal, LONGLONG newVal) override;
  STDMETHOD(GetOptValue)(BSTR strVal, LONGLONG* pVal) override;

 private:
  LONG m_nItemIndex = 0;
  LONG m_nDate = 0;
  LONG m_nTime = 0;
  LONGLONG m_llOpen = 0;
  LONGLONG m_llHigh = 0;
  LONGLONG m_llLow = 0;
  LONGLONG m_llClose = 0;
  LONGLONG m_llVolume = 0;
  LONG m_nUpTick = 0;
  LONG m_nUpVolume = 0;
  LONG m_nDownTick = 0;
  LONG m_nDownVolume = 0;
  LONG m_nUnchVolume = 0;
  LONGLONG m_llUpVolume2 = 0;
  LONGLONG m_llDownVolume2 = 0;
  LONGLONG m_llUnchVolume2 = 0;
  std::map<std::u16string, LONGLONG, std::less<>> m_mapOptValues;
};

}  // namespace qx::data::series
