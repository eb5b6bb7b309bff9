// tarnwickctl repair against the full-screen X-Ref on small random sample BBSes
// with every kind of planted fault: both leave byte-identical USER.SL2 and
// ALIAS.SL2, and both log the same problems to XREF.LOG.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "platform/console.h"
#include "sample_bbs.h"
#include "support/bbs/test_installation.h"
#include "support/fixture.h"
#include "xref/xref.h"
#include "xref_bbs.h"

namespace {

namespace fs = std::filesystem;

// The log's lines without their date and time.
std::vector<std::string> LogBodies(const std::string& path) {
  fixture::Bytes bytes = fixture::ReadFileBytes(path);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::vector<std::string> bodies;
  // Each line must hold at least 20 characters, since substr throws std::out_of_range on a shorter
  // one; a carriage return before the newline stays in the body.
  for (std::string line; std::getline(in, line);) bodies.push_back(line.substr(20));
  return bodies;
}

TEST(RepairParityTest, RepairLeavesTheFilesTheFullScreenXrefLeaves) {
  fixture::TempDir root;
  for (uint32_t seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The sizes cycle through 14, 20, 26, 32 and 8 users; seed 3 gives 26 users and 26 * 2 / 3 =
    // 17 as the next argument.
    int users = 8 + static_cast<int>(seed % 5) * 6;
    std::string screen = root.File("screen" + std::to_string(seed));
    std::string shell = root.File("shell" + std::to_string(seed));
    fs::create_directory(screen);
    ASSERT_TRUE(sample::WriteSampleBbs(screen, users, users * 2 / 3, seed, true));
    // Copied before either run, so that both repairs start from the same bytes.
    fs::copy(screen, shell);
    const fixture::Bytes aliasesBefore = fixture::ReadFileBytes(screen + "/ALIAS.SL2");

    fs::path before = fs::current_path();
    fs::current_path(screen);
    xreftest::OpenBbs();
    // Queued before the run because its closing screen waits for a key.
    platform::HeadlessPushKeys("\r");
    xref::CrossReference(testbbs::Run());
    xreftest::CloseBbs();
    fs::current_path(before);
    std::ostringstream out, err;
    const char* argv[] = {"tarnwickctl", "--bbs", shell.c_str(), "repair"};
    // The mask below lets through 0 to 3; any higher bit fails, as 4 & ~3 is 4.
    int status = ctl::RunCtl(4, argv, out, err);
    // Repaired (1) and refused (2) only.
    EXPECT_EQ(status & ~3, 0) << out.str() << err.str();

    for (const char* name : {"USER.SL2", "ALIAS.SL2"}) {
      EXPECT_EQ(fixture::ReadFileBytes(shell + "/" + name),
                fixture::ReadFileBytes(screen + "/" + name))
          << name;
    }
    // Two untouched folders would also match each other, so this proves that the screen run
    // changed something.
    EXPECT_NE(fixture::ReadFileBytes(screen + "/ALIAS.SL2"), aliasesBefore) << "nothing repaired";
    std::vector<std::string> logged = LogBodies(screen + "/XREF.LOG");
    EXPECT_FALSE(logged.empty());
    EXPECT_EQ(LogBodies(shell + "/XREF.LOG"), logged);
  }
}

}  // namespace
