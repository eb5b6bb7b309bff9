// The LPT1 stream: a file appended to, a command fed on its standard input, and
// error codes (never a crash) when the target cannot be opened or written.
#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "support/fixture.h"
#include "support/test_host.h"

namespace platform {
namespace {

class Printer : public ::testing::Test {
 protected:
  void SetUp() override { ClosePrinter(); }
  void TearDown() override {
    ClosePrinter();
    ::unsetenv("TARNWICK_LPT1");
  }
  std::string Text(const std::string& path) {
    fixture::Bytes b = fixture::ReadFileBytes(path);
    return std::string(b.begin(), b.end());
  }
  fixture::TempDir dir_;
};

TEST_F(Printer, FileIsAppendedToAndKeptOpen) {
  std::string path = dir_.File("lpt1.out");
  fixture::WriteFileBytes(path, {'o', 'l', 'd', '\n'});
  ::setenv("TARNWICK_LPT1", path.c_str(), 1);
  EXPECT_EQ(PrinterWrite(fixture::TestHost(), "User: BOB\r\n", 11), DosOk);
  ::setenv("TARNWICK_LPT1", dir_.File("other").c_str(), 1);  // read once, at the first use
  EXPECT_EQ(PrinterWrite(fixture::TestHost(), "\x0c", 1), DosOk);
  EXPECT_EQ(Text(path), "old\nUser: BOB\r\n\x0c");
  EXPECT_FALSE(fixture::FileExists(dir_.File("other")));
}

TEST_F(Printer, CommandReceivesTheBytes) {
  std::string path = dir_.File("piped");
  std::string setting = "|cat > '" + path + "'";
  ::setenv("TARNWICK_LPT1", setting.c_str(), 1);
  EXPECT_EQ(PrinterWrite(fixture::TestHost(), "line 1\r\n", 8), DosOk);
  EXPECT_EQ(PrinterWrite(fixture::TestHost(), "line 2\r\n", 8), DosOk);
  ClosePrinter();  // end of input; waits for the command
  EXPECT_EQ(Text(path), "line 1\r\nline 2\r\n");
}

TEST_F(Printer, CommandThatStopsReadingGivesAnError) {
  ::setenv("TARNWICK_LPT1", "|exit 0", 1);
  std::string block(256 * 1024, 'x');  // more than a pipe holds
  EXPECT_EQ(PrinterWrite(fixture::TestHost(), block.data(), static_cast<uint32_t>(block.size())),
            DosAccessDenied);
}

TEST_F(Printer, FailedStreamIsOpenedAfreshForTheNextReport) {
  ::setenv("TARNWICK_LPT1", "|exit 0", 1);
  std::string block(256 * 1024, 'x');
  EXPECT_NE(PrinterWrite(fixture::TestHost(), block.data(), static_cast<uint32_t>(block.size())),
            DosOk);
  std::string path = dir_.File("lpt1.out");
  ::setenv("TARNWICK_LPT1", path.c_str(), 1);  // the operator mends the setting
  EXPECT_EQ(PrinterWrite(fixture::TestHost(), "again\r\n", 7), DosOk);
  EXPECT_EQ(Text(path), "again\r\n");
}

TEST_F(Printer, UnopenableTargetGivesAnError) {
  ::setenv("TARNWICK_LPT1", dir_.File("nofolder/lpt1").c_str(), 1);
  EXPECT_EQ(PrinterWrite(fixture::TestHost(), "x", 1), DosPathNotFound);
  ::setenv("TARNWICK_LPT1", dir_.Path().c_str(), 1);  // a folder
  EXPECT_EQ(PrinterWrite(fixture::TestHost(), "x", 1), DosAccessDenied);
  ::unsetenv("TARNWICK_LPT1");  // the default device, absent or not ours here
  if (!fixture::FileExists("/dev/lp0")) {
    EXPECT_NE(PrinterWrite(fixture::TestHost(), "x", 1), DosOk);
  }
}

}  // namespace
}  // namespace platform
