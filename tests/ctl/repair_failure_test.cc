// tarnwickctl repair when a write to ALIAS.SL2 fails for good: the lower layers'
// message reaches standard error at once, the run stops instead of going on, no
// repair is claimed for what failed, and the status is 2.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ctl/ctl.h"
#include "platform/env.h"
#include "support/fixture.h"

namespace {

// Refuses every write to ALIAS.SL2, on a clock that runs fast so the engine's
// retries take no time.
class AliasWritesFail : public platform::EnvWrapper {
 public:
  explicit AliasWritesFail(const std::string& aliasPath)
      : EnvWrapper(platform::PosixEnv()), alias_(Target()->IdentityOfPath(aliasPath)) {}
  uint16_t Write(platform::Handle h, const void* b, uint16_t c, uint16_t* d) override {
    if (Target()->IdentityOf(h) == alias_) return Refuse(d);
    return EnvWrapper::Write(h, b, c, d);
  }
  uint16_t PositionedWrite(platform::Handle h, const void* b, int32_t p, uint16_t c, uint16_t* d,
                           bool check) override {
    if (Target()->IdentityOf(h) == alias_) return Refuse(d);
    return EnvWrapper::PositionedWrite(h, b, p, c, d, check);
  }
  uint32_t BiosTicks(bool*) override { return ticks_ += 3; }
  void ReleaseSlice() override {}
  // The clock moves with each reading: a wait needs no real sleep.
  void SleepMilliseconds(uint32_t) override {}

 private:
  uint16_t Refuse(uint16_t* done) {
    *done = 0;
    return platform::DosDiskFull;
  }
  platform::FileIdentity alias_;
  uint32_t ticks_ = 0;
};

// The write failure sets status 4 (failing); the problem it left unrepaired, 2.
TEST(RepairFailureTest, AFailedWriteStopsTheRunWithStatus6) {
  fixture::TempDir dir;
  fixture::BbsSpec layout;
  // Two users whose aliases have no record: the first insertion fails.
  layout.users = {{"ALICE", "WONDER"}, {"BOB", "BUILDER"}};
  fixture::WriteBbs(dir.Path(), layout);
  AliasWritesFail env(dir.File("ALIAS.SL2"));
  std::ostringstream out, err;
  const std::string bbs = dir.Path();
  const char* argv[] = {"tarnwickctl", "--bbs", bbs.c_str(), "repair"};
  int status = ctl::RunCtl(4, argv, out, err, env);
  EXPECT_EQ(status, 6) << out.str() << err.str();
  EXPECT_EQ(out.str().find(" repaired ("), std::string::npos) << out.str();
  EXPECT_NE(err.str().find("tarnwickctl: WRITE Error 39"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("tarnwickctl: stopped: WRITE Error 39"), std::string::npos) << err.str();
  EXPECT_NE(out.str().find("refused (add the missing alias record: a read or write failed)"),
            std::string::npos)
      << out.str();
  // BOB was never judged: the run stopped at ALICE.
  EXPECT_EQ(out.str().find("\"BOB\""), std::string::npos) << out.str();
}

}  // namespace
