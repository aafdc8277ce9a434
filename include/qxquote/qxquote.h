// One include for clients of the QXQuoteAPI64 module: the automation runtime
// a client needs (types and status codes, BSTR/VARIANT/SAFEARRAY functions,
// ComPtr, the BStr/Variant owners, late-bound calls through IDispatch) and
// every interface, class identifier and ProgID of the QXQuoteAPILib type
// library. Declarations only; threading and ownership rules are in each
// header.
#pragma once

#include "classes.h"
#include "com/comptr.h"
#include "com/dispatch_driver.h"
#include "com/oleauto.h"
#include "com/types.h"
#include "com/variant.h"
#include "data_parameters.h"
#include "general_data.h"
#include "option_greeks.h"
#include "price_by_volume.h"
#include "quote_api.h"
#include "quote_data.h"
#include "quote_fields.h"
#include "technical_analysis.h"
#include "time_and_sales.h"
