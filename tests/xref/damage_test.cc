// X-Ref on damaged trees: a lookup that meets links in a circle or a link past
// the end of the file stops the run with the engine's message and exit code 2
// instead of looping or reading garbage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "support/fixture.h"
#include "xref/xref.h"
#include "xref_bbs.h"

namespace {

using xreftest::Rec;

void WriteConfig(const fixture::TempDir& dir) {
  fixture::WriteFileBytes(dir.File("CONFIG.SL2"), fixture::ConfigBytes(fixture::ConfigSpec{}));
  fixture::WriteFileBytes(dir.File("NODES.SL2"), fixture::Bytes());
}

void RunXref() {
  xreftest::OpenBbs();
  platform::HeadlessPushKeys("\r");
  xref::CrossReferenceCommand();
  xreftest::CloseBbs();
}

// Pass 1 looks up the alias "AB": MM, then AA, whose right link leads back to MM.
TEST(XrefDamageDeathTest, AliasTreeInACircle) {
  fixture::TempDir dir(true);
  WriteConfig(dir);
  xreftest::MakeTree({{0, true, "SOLO", "AB"}}, true).Write(dir.File("USER.SL2"));
  fixture::TreeFile aliases =
      xreftest::MakeTree({{0, true, "SOLO", "MM"}, {0, true, "SOLO", "AA"}}, false);
  fixture::PutU32(aliases.Record(2), 5, 1);
  aliases.Write(dir.File("ALIAS.SL2"));
  EXPECT_EXIT(RunXref(), ::testing::ExitedWithCode(2), "Damaged data file ALIAS.SL2");
}

// Pass 2 looks up the user "ALPHA": SOLO's left link names record 99 of a file
// of one record.
TEST(XrefDamageDeathTest, UserTreeLinkBeyondTheFile) {
  fixture::TempDir dir(true);
  WriteConfig(dir);
  fixture::TreeFile users = xreftest::MakeTree({{0, true, "SOLO", ""}}, true);
  fixture::PutU32(users.Record(1), 1, 99);
  users.Write(dir.File("USER.SL2"));
  xreftest::MakeTree({{0, true, "SOLO", "ALPHA"}}, false).Write(dir.File("ALIAS.SL2"));
  EXPECT_EXIT(RunXref(), ::testing::ExitedWithCode(2), "Damaged data file USER.SL2");
}

}  // namespace
