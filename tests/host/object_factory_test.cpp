// ObjectFactory against the installation layout: the database component's
// record objects come from the fixed class table (no registry look-up), and a
// ProgID that nobody knows gives null.
#include "host/object_factory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "contracts/database.h"
#include "host_test_util.h"

namespace {

std::u16string Root() { return hosttest::U16(std::string(QX_ROOT_DIR) + "/VantoRelease/"); }

TEST(ObjectFactoryTest, RecordObjectsOfTheDatabaseComponentComeFromTheFixedTable) {
  qx::host::ObjectFactory factory([] { return Root(); });
  struct Case {
    const char16_t* progId;
    IID iid;
  } cases[] = {{qx::contracts::db::kProgIdRecordSet, qx::contracts::db::IID_IRecordSet},
               {qx::contracts::db::kProgIdRecordItem, qx::contracts::db::IID_IRecordItem}};
  for (const Case& c : cases) {
    SCOPED_TRACE(hosttest::U8(c.progId));
    // The registry of this test's machine folder is empty: a look-up by
    // ProgID would retry for seconds and then fail.
    const auto start = std::chrono::steady_clock::now();
    ComPtr<IDispatch> object = factory.Create(c.progId);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(object);
    ComPtr<IUnknown> typed;
    EXPECT_TRUE(SUCCEEDED(object->QueryInterface(c.iid, typed.ReleaseAndGetVoidAddress())));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
  }
  factory.FreeModules();
}

TEST(ObjectFactoryTest, WithoutAnInstallationRootNothingIsCreated) {
  qx::host::ObjectFactory factory([] { return std::u16string(); });
  EXPECT_FALSE(factory.Create(qx::contracts::db::kProgIdRecordSet));
}

}  // namespace
