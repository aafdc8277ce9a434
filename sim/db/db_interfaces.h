// The module-private interfaces through which the connection fills this
// module's record sets and record items. The component's dispatch
// interfaces, identifiers and argument meanings are those of
// contracts/database.h. Declarations only; the objects behind them are
// free-threaded.
#pragma once

#include "com/dispatch.h"
#include "contracts/database.h"
#include "sim/db/engine.h"

// Module-private access to record sets and record items: answered only by
// this module's own objects, so DbQuery and GetItem can tell them from
// foreign ones.
struct ISimDbRecordSetFill : IUnknown {
  // Replaces the rows held.
  virtual void Fill(sim::db::Rows rows) noexcept = 0;
};
QX_DEFINE_IID(ISimDbRecordSetFill, ::qx::com::GuidFromText("{786B6DF5-26E8-44ED-97A8-79A8B66389A9}"));

struct ISimDbRecordItemFill : IUnknown {
  // Replaces the row held.
  virtual void Assign(sim::db::Row row) noexcept = 0;
};
QX_DEFINE_IID(ISimDbRecordItemFill, ::qx::com::GuidFromText("{1CF6E7ED-3817-49C8-8A54-1C6DDDCE10B9}"));
