// Shared support of the data object tests: an isolated machine folder, late
// bound calls through IDispatch::Invoke, and BSTR helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "com/comptr.h"
#include "com/dispatch.h"
#include "com/variant.h"
#include "platform/known_folders.h"

namespace datatest {

// A fresh machine folder for the whole program, so nothing reads or writes
// the real registry store.
class DataEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qx_data_test_XXXXXX").string();
    if (char* dir = mkdtemp(pattern.data())) dir_ = dir;
    if (!dir_.empty()) setenv(platform::kMachineDirVariable, dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

inline ::testing::Environment* const kDataEnvironment = ::testing::AddGlobalTestEnvironment(new DataEnvironment);

// A property get (or a method with arguments, given in call order).
inline Variant Get(IDispatch* d, DISPID id, std::initializer_list<Variant> args = {}, HRESULT* hrOut = nullptr) {
  std::vector<VARIANT> reversed;
  for (auto it = args.end(); it != args.begin();) reversed.push_back(*--it);
  DISPPARAMS dp{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  Variant result;
  const WORD flags = args.size() ? DISPATCH_METHOD : DISPATCH_PROPERTYGET;
  HRESULT hr = d->Invoke(id, IID_NULL, 0, flags, &dp, result.Receive(), nullptr, nullptr);
  if (hrOut) *hrOut = hr;
  EXPECT_TRUE(SUCCEEDED(hr)) << "DISPID " << id << " hr=" << std::hex << hr;
  return result;
}

inline HRESULT Put(IDispatch* d, DISPID id, const Variant& value) {
  VARIANT arg = value;  // borrowed for the call
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS dp{&arg, &named, 1, 1};
  return d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr);
}

// Takes over a BSTR returned by a getter.
inline BStr Take(BSTR b) {
  BStr s;
  s.Attach(b);
  return s;
}

}  // namespace datatest
