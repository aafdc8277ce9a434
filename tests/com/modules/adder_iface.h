// The interface and class identifiers handed out by the test module
// adder_module.so: one class, TestAdder, whose IAdder adds two numbers.
#pragma once

#include "com/types.h"

struct IAdder : IUnknown {
  STDMETHOD(Add)(LONG a, LONG b, LONG* sum) = 0;
};

constexpr IID IID_IAdder = {0x6A1D2E30, 0x4C1B, 0x4F7E, {0x9B, 0x21, 0x5E, 0x0C, 0x77, 0x31, 0xA0, 0x01}};
constexpr CLSID CLSID_TestAdder = {0x6A1D2E31, 0x4C1B, 0x4F7E, {0x9B, 0x21, 0x5E, 0x0C, 0x77, 0x31, 0xA0, 0x02}};
