// Helpers of the X-Ref tests: open a BBS folder the way the shell does, close it
// again, and lay out user and alias files whose trees and statuses are given
// record by record (orphans, duplicates and odd statuses included).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bbs/installation.h"
#include "datafile/check.h"
#include "datafile/shared_file.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "support/bbs/test_installation.h"
#include "support/fixture.h"

namespace xreftest {

// Opens CONFIG.SL2, NODES.SL2, USER.SL2 and ALIAS.SL2 of the current folder with
// the shell's start-up steps, on a fresh headless screen.
inline void OpenBbs() {
  platform::InitConsole(platform::ConsoleBackend::Headless);
  platform::ResetExitChain();
  ASSERT_EQ(testbbs::OpenInstallation(), bbs::OpenResult::Opened);
  platform::HeadlessReset();
}

inline void CloseBbs() {
  bbs::CloseInstallation(testbbs::Installed());
  platform::ResetExitChain();
}

// One record of a hand-made file: its status byte, whether it is linked into the
// tree (in record order), and its two names. A realNameLength above 25 is stored
// as the RealName's length byte (the name padded with blanks to 25), so that the
// name runs on into the AliasName field as in a damaged record.
struct Rec {
  uint8_t status;
  bool linked;
  std::string realName;
  std::string aliasName;
  uint8_t realNameLength = 0;
};

// A tree file whose records are laid out as given: linked records form the tree
// in record order, records of status 255 are chained free in record order.
inline fixture::TreeFile MakeTree(const std::vector<Rec>& recs, bool userFile) {
  fixture::BbsSpec layout;
  for (const Rec& r : recs) {
    // Status 1 keeps the fixture from linking anything; the tree is laid below.
    uint8_t status = r.status == 255 ? 255 : 1;
    if (userFile) {
      fixture::UserSpec u;
      u.realName = r.realName;
      u.aliasName = r.aliasName;
      u.status = status;
      layout.users.push_back(u);
    } else {
      layout.aliases.push_back({r.realName, r.aliasName, status});
    }
  }
  fixture::TreeFile tree = userFile ? fixture::UserTree(layout) : fixture::AliasTree(layout);
  std::vector<int32_t> order;
  for (size_t i = 0; i < recs.size(); ++i) {
    int32_t n = static_cast<int32_t>(i + 1);
    fixture::Bytes& record = tree.Record(n);
    record[0] = recs[i].status;
    if (recs[i].realNameLength > 25) {
      for (size_t at = 18 + recs[i].realName.size(); at < 43; ++at) record[at] = ' ';
      record[17] = recs[i].realNameLength;
    }
    if (recs[i].linked) order.push_back(n);
  }
  tree.LinkTree(order, userFile ? 17 : 43);
  return tree;
}

inline void WriteBbs(const std::string& dir, const std::vector<Rec>& users,
                     const std::vector<Rec>& aliases,
                     const fixture::ConfigSpec& config = fixture::ConfigSpec{}) {
  fixture::WriteFileBytes(dir + "/CONFIG.SL2", fixture::ConfigBytes(config));
  fixture::WriteFileBytes(dir + "/NODES.SL2", fixture::Bytes());
  MakeTree(users, true).Write(dir + "/USER.SL2");
  MakeTree(aliases, false).Write(dir + "/ALIAS.SL2");
}

// The alias tree in key order as "ALIAS>REALNAME" texts; the tree checker
// must find the file sound (or, for a file damaged on purpose, not).
inline std::vector<std::string> AliasTreeContents(bool expectSound = true) {
  datafile::FileCheck report =
      datafile::CheckTreeFile(testbbs::Installed().Files.AliasFile, bbs::CompareAliasNames);
  EXPECT_EQ(report.Clean(), expectSound) << (report.Texts().empty() ? "" : report.Texts().front());
  std::vector<std::string> out;
  for (datafile::RecordNumber n : report.inOrder) {
    bbs::AliasRecord a;
    static_cast<void>(bbs::ReadAlias(testbbs::Installed(), n, a));
    out.push_back(a.AliasName().Str() + ">" + a.RealName().Str());
  }
  return out;
}

}  // namespace xreftest
