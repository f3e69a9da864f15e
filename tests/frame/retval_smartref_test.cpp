#include <zxmgm/zxmgm.h>

#include <gtest/gtest.h>

#include "bytes.h"
#include "zxmgm_access.h"

namespace {

TEST(RetVal, DefaultIsSuccess) {
  CzxMgmRetVal r;
  EXPECT_EQ(r.GetdwCode(), 0u);
  EXPECT_EQ(r.GethResult(), 0);
  EXPECT_NE(r.GetBool(), 0);
}

TEST(RetVal, CodeCarriesAFailureCompanionAndAssignmentCopiesBoth) {
  CzxMgmRetVal failed(27);
  EXPECT_EQ(failed.GetBool(), 0);
  EXPECT_LT(failed.GethResult(), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(failed.GethResult()), 0xA05A001Bu);

  CzxMgmRetVal target;
  failed.SethResult(-5);
  target = failed;
  EXPECT_EQ(target.GetdwCode(), 27u);
  EXPECT_EQ(target.GethResult(), -5);
  target.SetdwCode(0);
  EXPECT_NE(target.GetBool(), 0);  // GetBool looks at the code alone
  EXPECT_EQ(target.GethResult(), -5);
}

// Counts destructions so tests see when RemoveRef destroys.
class Counted : public CzxMgmProtocol {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

using Access = CzxMgmAccess;

TEST(SmartRefed, CopyStartsAtZeroAndAssignmentChangesNoCount) {
  CzxMgmProtocol a;
  CzxMgmProtocol b;
  Access::SetRefCount(a, 3);
  Access::SetRefCount(b, 5);
  CzxMgmProtocol copy(a);
  EXPECT_EQ(Access::RefCount(copy), 0u);
  EXPECT_EQ(Access::RefCount(a), 3u);
  b = a;
  EXPECT_EQ(Access::RefCount(a), 3u);
  EXPECT_EQ(Access::RefCount(b), 5u);
}

TEST(SmartRef, SelfAssignmentKeepsTheOnlyHolderAlive) {
  int destroyed = 0;
  auto* object = new Counted(&destroyed);
  EXPECT_EQ(Access::RefCount(*object), 0u);
  CzxMgmSmartRef<CzxMgmProtocol> ref;
  ref = object;
  EXPECT_EQ(Access::RefCount(*object), 1u);
  ref = object;
  zxtest::SelfAssign(ref);
  CzxMgmSmartRef<CzxMgmProtocol> same(ref);
  ref = same;
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(Access::RefCount(*object), 2u);
  same = nullptr;
  EXPECT_EQ(Access::RefCount(*object), 1u);
  EXPECT_EQ(ref.Get(), object);
  EXPECT_EQ(&*ref, object);
  EXPECT_EQ(ref->GetdwProtocol(), 0u);
  ref = nullptr;
  EXPECT_EQ(destroyed, 1);
}

TEST(SmartRef, AssigningAnotherReleasesTheOldFirst) {
  int destroyed = 0;
  auto* first = new Counted(&destroyed);
  auto* second = new Counted(&destroyed);
  CzxMgmSmartRef<CzxMgmProtocol> ref(first);
  CzxMgmSmartRef<CzxMgmProtocol> keep(second);
  ref = second;
  EXPECT_EQ(destroyed, 1);  // first went with its last reference
  EXPECT_EQ(Access::RefCount(*second), 2u);
  CzxMgmSmartRef<CzxMgmProtocol> empty;
  CzxMgmSmartRef<CzxMgmProtocol> alsoEmpty;
  empty = alsoEmpty;  // null to null touches nothing
  EXPECT_EQ(empty.Get(), nullptr);
}

}  // namespace
