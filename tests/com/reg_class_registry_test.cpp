// Class lookup by ProgID, object creation through registered in-process
// modules, loading a module by path, and the registration helpers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/class_registry.h"
#include "com/comptr.h"
#include "com/oleauto.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "tests/com/modules/adder_iface.h"
#include "tests/com/reg_machine_dir.h"

namespace {

using platform::RegistryRoot;
using regtest::ModulePath;

constexpr char16_t kProgId[] = u"QxTest.Adder.1";
constexpr char16_t kViProgId[] = u"QxTest.Adder";
// The braced text must spell the same id as CLSID_TestAdder, because the tests compare registry
// text with it.
constexpr char16_t kAdderKey[] = u"CLSID\\{6A1D2E31-4C1B-4F7E-9B21-5E0C7731A002}";

// Classes registered only to make creation fail in one particular way.
constexpr CLSID CLSID_MissingModule = {0x6A1D2E40, 0x4C1B, 0x4F7E, {0x9B, 0x21, 0x5E, 0x0C, 0x77, 0x31, 0xA0, 0x10}};
// Registered with a module that loads but has no DllGetClassObject, so creation gets past loading
// and fails at the export.
constexpr CLSID CLSID_NoExport = {0x6A1D2E41, 0x4C1B, 0x4F7E, {0x9B, 0x21, 0x5E, 0x0C, 0x77, 0x31, 0xA0, 0x11}};
// Registered with adder_module.so, which does not serve this id, so the refusal comes from the
// module itself.
constexpr CLSID CLSID_UnknownToModule = {0x6A1D2E42, 0x4C1B, 0x4F7E, {0x9B, 0x21, 0x5E, 0x0C, 0x77, 0x31, 0xA0, 0x12}};
// Must stay out of the registry and unknown to adder_module.so: it stands for both an unregistered
// class and one the module refuses.
constexpr CLSID CLSID_NeverRegistered = {0x6A1D2E43, 0x4C1B, 0x4F7E, {0x9B, 0x21, 0x5E, 0x0C, 0x77, 0x31, 0xA0, 0x13}};
// Written and removed by the registration tests, so that they leave the adder's shared entries
// alone. Its braced text is repeated in their key checks and must change along with it.
constexpr CLSID CLSID_Scratch = {0x6A1D2E44, 0x4C1B, 0x4F7E, {0x9B, 0x21, 0x5E, 0x0C, 0x77, 0x31, 0xA0, 0x14}};

std::u16string Reg(const std::u16string& key, const std::u16string& name = u"") {
  // An absent entry reads as "<missing>", which keeps it apart from an entry that exists with an
  // empty value.
  return platform::RegGetString(RegistryRoot::ClassesRoot, key, name).value_or(u"<missing>");
}

void ExpectAdds(IAdder* adder) {
  // A fatal check leaves this helper only; the calling test carries on after it.
  ASSERT_NE(adder, nullptr);
  LONG sum = 0;
  EXPECT_EQ(adder->Add(2, 40, &sum), S_OK);
  EXPECT_EQ(sum, 42);
}

class ClassRegistry : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The tests share this registration, so none of them may remove
  // or alter it.
  static void SetUpTestSuite() {
    ASSERT_EQ(RegisterInprocServer(CLSID_TestAdder, kProgId, kViProgId, u"TestAdder Class",
                                   ModulePath("adder_module.so"), u"Free"),
              S_OK);
  }
  static void TearDownTestSuite() { UnregisterInprocServer(CLSID_TestAdder, kProgId, kViProgId); }
};

TEST_F(ClassRegistry, RegistrationWritesTheClassEntries) {
  const std::u16string braced = u"{6A1D2E31-4C1B-4F7E-9B21-5E0C7731A002}";
  const std::u16string key = kAdderKey;
  struct Entry {
    std::u16string key, name, value;
  };
  // An empty name means the key's default value. The class key leads to the ProgIDs and they lead
  // back to the class id, so look-up works in both directions; CurVer links the
  // version-independent name to the versioned one.
  const std::vector<Entry> expected = {
      {key, u"", u"TestAdder Class"},
      {key + u"\\ProgID", u"", kProgId},
      {key + u"\\VersionIndependentProgID", u"", kViProgId},
      {key + u"\\InprocServer32", u"", ModulePath("adder_module.so")},
      {key + u"\\InprocServer32", u"ThreadingModel", u"Free"},
      {kProgId, u"", u"TestAdder Class"},
      {std::u16string(kProgId) + u"\\CLSID", u"", braced},
      {std::u16string(kViProgId) + u"\\CLSID", u"", braced},
      {std::u16string(kViProgId) + u"\\CurVer", u"", kProgId},
  };
  for (const Entry& e : expected) {
    // Narrowing each char16_t to char loses nothing here because the keys are plain ASCII.
    SCOPED_TRACE(std::string(e.key.begin(), e.key.end()));
    EXPECT_EQ(Reg(e.key, e.name), e.value);
  }
}

TEST_F(ClassRegistry, ProgIdAndClassIdLookups) {
  // The third spelling differs in case only, so ProgID look-up has to ignore case.
  for (const char16_t* progId : {kProgId, kViProgId, u"qxtest.ADDER.1"}) {
    CLSID clsid = CLSID_NULL;
    EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_TestAdder));
  }
  LPOLESTR progId = nullptr;
  // The class has two ProgIDs and the versioned one is the answer. The string is allocated for the
  // caller, who frees it with CoTaskMemFree.
  ASSERT_EQ(ProgIDFromCLSID(CLSID_TestAdder, &progId), S_OK);
  EXPECT_EQ(std::u16string(progId), kProgId);
  CoTaskMemFree(progId);

  // Starts from a non-null dummy, so the null check below proves that the failing call cleared the
  // output.
  progId = reinterpret_cast<LPOLESTR>(0x1);
  EXPECT_EQ(ProgIDFromCLSID(CLSID_NeverRegistered, &progId), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(progId, nullptr);
  EXPECT_EQ(ProgIDFromCLSID(CLSID_TestAdder, nullptr), E_INVALIDARG);

  CLSID clsid = CLSID_TestAdder;
  // The last entry is the path of a key that does exist, yet it must not pass as a ProgID.
  for (const char16_t* bad : {u"QxTest.Nobody.1", u"", u"CLSID\\{6A1D2E31-4C1B-4F7E-9B21-5E0C7731A002}"}) {
    EXPECT_EQ(CLSIDFromProgID(bad, &clsid), CO_E_CLASSSTRING);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_NULL));
  }
  EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromProgID(kProgId, nullptr), E_INVALIDARG);
}

TEST_F(ClassRegistry, CurVerChainsResolveAndLoopsEnd) {
  // Writes the key's default value. A failed ASSERT returns from the lambda, not from the test.
  auto set = [](const std::u16string& key, const std::u16string& value) {
    ASSERT_TRUE(platform::RegSetString(RegistryRoot::ClassesRoot, key, u"", value));
  };
  // CurVer only; a stale CurVer beside a CLSID entry; a CurVer loop; a bad CLSID text.
  set(u"QxTest.CurVerOnly\\CurVer", kProgId);
  set(u"QxTest.Stale\\CurVer", u"QxTest.Gone.1");
  set(u"QxTest.Stale\\CLSID", u"{6A1D2E31-4C1B-4F7E-9B21-5E0C7731A002}");
  set(u"QxTest.LoopA\\CurVer", u"QxTest.LoopB");
  set(u"QxTest.LoopB\\CurVer", u"QxTest.LoopA");
  set(u"QxTest.Garbled.1\\CLSID", u"not a class id");

  struct Case {
    const char* what;
    const char16_t* progId;
    HRESULT hr;
  };
  const Case cases[] = {
      {"CurVer only", u"QxTest.CurVerOnly", S_OK},
      {"stale CurVer, own CLSID", u"QxTest.Stale", S_OK},
      {"CurVer loop", u"QxTest.LoopA", CO_E_CLASSSTRING},
      {"malformed CLSID text", u"QxTest.Garbled.1", CO_E_CLASSSTRING},
  };
  // CurVerOnly has no CLSID, so the look-up goes on to QxTest.Adder.1 and finds the class there.
  // Stale names a successor that does not exist and must fall back on its own CLSID. LoopA leads
  // to LoopB and back, so the walk needs an end of its own or it would never return.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CLSID clsid = CLSID_NULL;
    EXPECT_EQ(CLSIDFromProgID(c.progId, &clsid), c.hr);
    EXPECT_TRUE(IsEqualCLSID(clsid, c.hr == S_OK ? CLSID_TestAdder : CLSID_NULL));
  }
  // Creation by ProgID has to follow the same CurVer link as the plain look-up.
  ComPtr<IAdder> adder;
  ASSERT_EQ(CreateInstanceByProgID(u"QxTest.CurVerOnly", IID_IAdder, adder.ReleaseAndGetVoidAddress()), S_OK);
  ExpectAdds(adder.Get());

  // These keys were written past the registration helpers, so no unregister call would remove them
  // from the registry the tests share.
  for (const char16_t* key :
       {u"QxTest.CurVerOnly", u"QxTest.Stale", u"QxTest.LoopA", u"QxTest.LoopB", u"QxTest.Garbled.1"})
    platform::RegDeleteTree(RegistryRoot::ClassesRoot, key);
}

TEST_F(ClassRegistry, CreatesByProgIdAndByClassId) {
  for (const char16_t* progId : {kProgId, kViProgId}) {
    ComPtr<IAdder> adder;
    ASSERT_EQ(CreateInstanceByProgID(progId, IID_IAdder, adder.ReleaseAndGetVoidAddress()), S_OK);
    ExpectAdds(adder.Get());
  }
  ComPtr<IAdder> adder;
  ASSERT_EQ(CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_ALL, IID_IAdder, adder.ReleaseAndGetVoidAddress()), S_OK);
  ExpectAdds(adder.Get());

  // The same creation in two steps: fetch the class factory first, then ask it for the object.
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TestAdder, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             factory.ReleaseAndGetVoidAddress()),
            S_OK);
  ComPtr<IAdder> fromFactory;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAdder, fromFactory.ReleaseAndGetVoidAddress()), S_OK);
  ExpectAdds(fromFactory.Get());
}

TEST_F(ClassRegistry, CreationFailuresAnswerClearStatus) {
  // Registration succeeds although the module file is absent; the path is first put to use at
  // creation. Empty version-independent ProgID, description and threading model are accepted too.
  ASSERT_EQ(
      RegisterInprocServer(CLSID_MissingModule, u"QxTest.Missing.1", u"", u"", ModulePath("no_such_module.so"), u""),
      S_OK);
  ASSERT_EQ(RegisterInprocServer(CLSID_NoExport, u"QxTest.NoExport.1", u"", u"", ModulePath("noexport_module.so"), u""),
            S_OK);
  ASSERT_EQ(
      RegisterInprocServer(CLSID_UnknownToModule, u"QxTest.Unknown.1", u"", u"", ModulePath("adder_module.so"), u""),
      S_OK);

  // A null progId skips creation by ProgID, for rows that can be reached by class id alone.
  struct Case {
    const char* what;
    const char16_t* progId;
    CLSID clsid;
    DWORD context;
    HRESULT hr;
  };
  const Case cases[] = {
      {"unknown ProgID", u"QxTest.Nobody.1", CLSID_NeverRegistered, CLSCTX_ALL, CO_E_CLASSSTRING},
      {"class not registered", nullptr, CLSID_NeverRegistered, CLSCTX_ALL, REGDB_E_CLASSNOTREG},
      {"module path missing", u"QxTest.Missing.1", CLSID_MissingModule, CLSCTX_ALL, CO_E_DLLNOTFOUND},
      {"no DllGetClassObject", u"QxTest.NoExport.1", CLSID_NoExport, CLSCTX_ALL, CO_E_ERRORINDLL},
      {"module refuses class", u"QxTest.Unknown.1", CLSID_UnknownToModule, CLSCTX_ALL, CLASS_E_CLASSNOTAVAILABLE},
      {"no in-process context", nullptr, CLSID_TestAdder, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* out = reinterpret_cast<void*>(0x1);
    if (c.progId) {
      EXPECT_EQ(CreateInstanceByProgID(c.progId, IID_IAdder, &out), c.hr);
      EXPECT_EQ(out, nullptr);
    }
    // Set to the dummy again, since the call above has already nulled it and the next check would
    // prove nothing.
    out = reinterpret_cast<void*>(0x1);
    // An unknown ProgID fails before there is a class id, so CoCreateInstance has no matching
    // case.
    if (c.hr != CO_E_CLASSSTRING) {
      EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.context, IID_IAdder, &out), c.hr);
      EXPECT_EQ(out, nullptr);
    }
  }
  // The module's own refusal of an interface is passed on.
  void* out = reinterpret_cast<void*>(0x1);
  // Here the class is found and the module loaded; the failure comes from the object lacking
  // IDispatch.
  EXPECT_EQ(CreateInstanceByProgID(kProgId, IID_IDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  // The class is registered and creatable, so the null output pointer is the one thing wrong in
  // these calls.
  EXPECT_EQ(CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_ALL, IID_IAdder, nullptr), E_POINTER);
  EXPECT_EQ(CoGetClassObject(CLSID_TestAdder, CLSCTX_ALL, nullptr, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(CreateInstanceByProgID(kProgId, IID_IAdder, nullptr), E_POINTER);

  // A module without the export was not kept loaded.
  EXPECT_EQ(dlopen(QX_TEST_MODULE_DIR "/noexport_module.so", RTLD_LAZY | RTLD_NOLOAD), nullptr);

  UnregisterInprocServer(CLSID_MissingModule, u"QxTest.Missing.1", u"");
  UnregisterInprocServer(CLSID_NoExport, u"QxTest.NoExport.1", u"");
  UnregisterInprocServer(CLSID_UnknownToModule, u"QxTest.Unknown.1", u"");
}

TEST(RegModuleByPath, GetClassObjectFromModule) {
  // Receives the loaded module on success; the caller then has to free it.
  platform::ModuleHandle module = nullptr;
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(GetClassObjectFromModule(ModulePath("adder_module.so"), CLSID_TestAdder, IID_IClassFactory,
                                     factory.ReleaseAndGetVoidAddress(), &module),
            S_OK);
  ASSERT_NE(module, nullptr);
  {
    ComPtr<IAdder> adder;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAdder, adder.ReleaseAndGetVoidAddress()), S_OK);
    ExpectAdds(adder.Get());
  }
  // The factory's code lives in the module, so its last Release must come before FreeModule. The
  // inner scope has let go of the adder for the same reason.
  factory.Reset();
  platform::FreeModule(module);

  struct Case {
    const char* what;
    std::u16string path;
    CLSID clsid;
    HRESULT hr;
  };
  const Case cases[] = {
      {"missing file", ModulePath("no_such_module.so"), CLSID_TestAdder, CO_E_DLLNOTFOUND},
      {"empty path", u"", CLSID_TestAdder, CO_E_DLLNOTFOUND},
      {"no export", ModulePath("noexport_module.so"), CLSID_TestAdder, CO_E_ERRORINDLL},
      {"class unknown to module", ModulePath("adder_module.so"), CLSID_NeverRegistered, CLASS_E_CLASSNOTAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* out = reinterpret_cast<void*>(0x1);
    // Both outputs start as non-null dummies: a failure has to clear the module handle as well as
    // the object, or a caller might free a handle it never got.
    module = reinterpret_cast<platform::ModuleHandle>(0x1);
    EXPECT_EQ(GetClassObjectFromModule(c.path, c.clsid, IID_IClassFactory, &out, &module), c.hr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(module, nullptr);
  }
  // Failures left nothing loaded.
  EXPECT_EQ(dlopen(QX_TEST_MODULE_DIR "/noexport_module.so", RTLD_LAZY | RTLD_NOLOAD), nullptr);

  void* out = nullptr;
  // Without a place for the module handle the caller could never free the module, so the call is
  // refused.
  EXPECT_EQ(GetClassObjectFromModule(ModulePath("adder_module.so"), CLSID_TestAdder, IID_IClassFactory, &out, nullptr),
            E_POINTER);
  EXPECT_EQ(
      GetClassObjectFromModule(ModulePath("adder_module.so"), CLSID_TestAdder, IID_IClassFactory, nullptr, &module),
      E_POINTER);
  EXPECT_EQ(module, nullptr);
}

// The module already loaded by its owner: asked as it is, never loaded or freed here.
TEST(RegModuleByPath, GetClassObjectOfModule) {
  platform::ModuleHandle adder = platform::LoadModule(ModulePath("adder_module.so"));
  platform::ModuleHandle noExport = platform::LoadModule(ModulePath("noexport_module.so"));
  ASSERT_NE(adder, nullptr);
  ASSERT_NE(noExport, nullptr);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(GetClassObjectOfModule(adder, CLSID_TestAdder, IID_IClassFactory, factory.ReleaseAndGetVoidAddress()),
            S_OK);
  {
    ComPtr<IAdder> adderObject;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAdder, adderObject.ReleaseAndGetVoidAddress()), S_OK);
    ExpectAdds(adderObject.Get());
  }
  // Released while the owner still has the module loaded, as the factory's code is inside it.
  factory.Reset();

  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(GetClassObjectOfModule(adder, CLSID_NeverRegistered, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(GetClassObjectOfModule(noExport, CLSID_TestAdder, IID_IClassFactory, &out), CO_E_ERRORINDLL);
  EXPECT_EQ(out, nullptr);
  // A null module is answered like a module without the export.
  EXPECT_EQ(GetClassObjectOfModule(nullptr, CLSID_TestAdder, IID_IClassFactory, &out), CO_E_ERRORINDLL);
  EXPECT_EQ(GetClassObjectOfModule(adder, CLSID_TestAdder, IID_IClassFactory, nullptr), E_POINTER);
  // Still loaded: the owner frees it.
  void* stillLoaded = dlopen(QX_TEST_MODULE_DIR "/noexport_module.so", RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(stillLoaded, nullptr);
  // RTLD_NOLOAD loads nothing, but a successful dlopen still adds a reference to the module; this
  // gives it back so that FreeModule below can drop the owner's.
  if (stillLoaded) dlclose(stillLoaded);
  platform::FreeModule(noExport);
  platform::FreeModule(adder);
}

TEST(RegRegistration, UnregisterRemovesOnlyThisClassesEntries) {
  const std::u16string path = ModulePath("adder_module.so");
  ASSERT_EQ(RegisterInprocServer(CLSID_Scratch, u"QxTest.Scratch.1", u"QxTest.Scratch", u"Scratch", path, u"Both"),
            S_OK);
  // A ProgID that names another class survives the unregistration.
  ASSERT_TRUE(platform::RegSetString(RegistryRoot::ClassesRoot, u"QxTest.Foreign\\CLSID", u"",
                                     u"{6A1D2E31-4C1B-4F7E-9B21-5E0C7731A002}"));
  CLSID clsid = CLSID_NULL;
  ASSERT_EQ(CLSIDFromProgID(u"QxTest.Scratch", &clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_Scratch));

  // QxTest.Foreign is passed as if it belonged to this class, but its CLSID entry names the adder,
  // so it must be kept. QxTest.Scratch is not mentioned in this call and stays for the second
  // pass.
  EXPECT_EQ(UnregisterInprocServer(CLSID_Scratch, u"QxTest.Scratch.1", u"QxTest.Foreign"), S_OK);
  EXPECT_FALSE(platform::RegKeyExists(RegistryRoot::ClassesRoot, u"CLSID\\{6A1D2E44-4C1B-4F7E-9B21-5E0C7731A014}"));
  EXPECT_FALSE(platform::RegKeyExists(RegistryRoot::ClassesRoot, u"QxTest.Scratch.1"));
  EXPECT_TRUE(platform::RegKeyExists(RegistryRoot::ClassesRoot, u"QxTest.Foreign"));
  EXPECT_EQ(CLSIDFromProgID(u"QxTest.Scratch.1", &clsid), CO_E_CLASSSTRING);
  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_Scratch, nullptr, CLSCTX_ALL, IID_IAdder, &out), REGDB_E_CLASSNOTREG);

  // The version-independent ProgID names this class: removed; a second pass finds nothing and succeeds.
  EXPECT_EQ(UnregisterInprocServer(CLSID_Scratch, u"", u"QxTest.Scratch"), S_OK);
  EXPECT_FALSE(platform::RegKeyExists(RegistryRoot::ClassesRoot, u"QxTest.Scratch"));
  // Every entry is gone by now, and the same call must still answer S_OK, so unregistering can be
  // repeated.
  EXPECT_EQ(UnregisterInprocServer(CLSID_Scratch, u"QxTest.Scratch.1", u"QxTest.Scratch"), S_OK);
  platform::RegDeleteTree(RegistryRoot::ClassesRoot, u"QxTest.Foreign");
}

TEST(RegRegistration, RejectsMalformedArgumentsWithoutWriting) {
  const std::u16string path = ModulePath("adder_module.so");
  struct Case {
    const char* what;
    std::u16string progId, viProgId, modulePath;
  };
  const Case cases[] = {
      {"empty ProgID", u"", u"QxTest.Bad", path},
      {"ProgID with a key separator", u"QxTest\\Bad.1", u"", path},
      {"bad version-independent ProgID", u"QxTest.Bad.1", u"QxTest\\Bad", path},
      {"empty module path", u"QxTest.Bad.1", u"QxTest.Bad", u""},
  };
  // Each row spoils one argument and leaves the rest valid, so the error can be traced to that
  // argument.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RegisterInprocServer(CLSID_Scratch, c.progId, c.viProgId, u"Bad", c.modulePath, u"Free"), E_INVALIDARG);
    // All arguments have to be checked before the first write. In the third row the ProgID is
    // valid and only the version-independent one is bad, so writing as it goes would leave
    // QxTest.Bad.1 behind.
    EXPECT_FALSE(platform::RegKeyExists(RegistryRoot::ClassesRoot, u"CLSID\\{6A1D2E44-4C1B-4F7E-9B21-5E0C7731A014}"));
    EXPECT_FALSE(platform::RegKeyExists(RegistryRoot::ClassesRoot, u"QxTest.Bad.1"));
  }
  // Unregistering applies the same rule: a backslash would turn the ProgID into a path to a
  // subkey.
  EXPECT_EQ(UnregisterInprocServer(CLSID_Scratch, u"QxTest\\Bad.1", u""), E_INVALIDARG);
}

}  // namespace
