// Pass 3 against the record-by-record walk it replaces: on random small BBSes
// full of collisions, duplicates, orphans and odd statuses, both leave identical
// files, and so they do when another process cuts the alias file short in the
// middle of the pass; and on a consistent base pass 3 reads each file about once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bbs/records.h"
#include "bbs/user_files.h"
#include "datafile/report.h"
#include "datafile/shared_file.h"
#include "platform/env.h"
#include "support/bbs/test_installation.h"
#include "support/fixture.h"
#include "xref/engine.h"
#include "xref/xref.h"
#include "xref_bbs.h"

namespace {

using xreftest::Rec;

// Pass 3 as a plain walk: for each user in use, every alias record of the
// counted range, read and judged in record order; a record is deleted through
// the tree only when the tree holds that very record under its alias (a lost
// record's alias may be another record's, which is not this record's to take).
// beforeUser(i) runs after user i is read, where the pass tells its progress.
void LiteralPass3(int32_t userCount, int32_t aliasCount,
                  const std::function<void(int32_t)>& beforeUser = nullptr) {
  bbs::UserRecord user;
  bbs::AliasRecord alias;
  for (int32_t i = 1; i <= userCount; ++i) {
    static_cast<void>(bbs::ReadUser(testbbs::Installed(), i, user));
    if (beforeUser) beforeUser(i);
    if (user.Status() != 0) continue;
    for (int32_t j = 1; j <= aliasCount; ++j) {
      static_cast<void>(bbs::ReadAlias(testbbs::Installed(), j, alias));
      if (alias.Status() == 0 && alias.RealName() == user.RealName() &&
          alias.AliasName() != user.AliasName()) {
        bbs::AliasRecord held;
        bbs::RecordNumber inTree = 0;
        static_cast<void>(bbs::FindAlias(testbbs::Installed(), alias.AliasName(), held, inTree));
        if (inTree == j)
          static_cast<void>(bbs::DeleteAlias(testbbs::Installed(), alias.AliasName()));
      }
    }
  }
}

struct RandomBbs {
  std::vector<Rec> users, aliases;
};

// Few names, so that real names, aliases and owners collide often. Records of
// status 0 or 7 are linked into the tree unless their key is already there
// (those stay in the file as orphans); 255 marks freed records.
RandomBbs MakeRandomBbs(std::mt19937& rng) {
  static const char* kReal[] = {"ANN", "BEN", "CY", "DOT", "ED", "FAY", "GUS", "HAL"};
  static const char* kAlias[] = {"ACE", "BUZZ", "COZ", "DUKE", "ELF", "FOX", "GEM"};
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  auto status = [&]() -> uint8_t {
    int s = pick(10);
    return s < 7 ? 0 : s < 9 ? 255 : 7;
  };
  // An alias-like text: mostly an alias, sometimes a real name or nothing.
  auto aliasText = [&]() -> std::string {
    int k = pick(10);
    if (k < 6) return kAlias[pick(7)];
    if (k < 8) return kReal[pick(8)];
    return "";
  };
  // Now and then a RealName whose length byte runs one or two bytes on into the
  // AliasName field: two such names are equal only when the AliasName length
  // (and first letter) agree as well.
  auto overrun = [&]() -> uint8_t {
    int k = pick(10);
    return k < 8 ? 0 : static_cast<uint8_t>(26 + (k - 8));
  };
  RandomBbs bbs;
  std::vector<std::string> userKeys, aliasKeys;
  int users = 5 + pick(26), aliases = 5 + pick(26);
  for (int i = 0; i < users; ++i) {
    Rec r{status(), false, kReal[pick(8)], aliasText(), overrun()};
    bool fresh = std::find(userKeys.begin(), userKeys.end(), r.realName) == userKeys.end();
    r.linked = r.status != 255 && fresh;
    if (r.linked) userKeys.push_back(r.realName);
    bbs.users.push_back(r);
  }
  for (int i = 0; i < aliases; ++i) {
    std::string owner = pick(8) == 0 ? "NOBODY" : kReal[pick(8)];
    std::string name = aliasText();
    if (name.empty()) name = kAlias[pick(7)];
    Rec r{status(), false, owner, name, overrun()};
    bool fresh = std::find(aliasKeys.begin(), aliasKeys.end(), r.aliasName) == aliasKeys.end();
    r.linked = r.status != 255 && fresh;
    if (r.linked) aliasKeys.push_back(r.aliasName);
    bbs.aliases.push_back(r);
  }
  return bbs;
}

struct Outcome {
  fixture::Bytes users, aliases;
  fixture::Bytes aliasesBeforePass3;
};

// Runs passes 1 and 2, then pass 3 by the command or by the plain walk.
Outcome RunPasses(const fixture::TempDir& dir, const RandomBbs& bbs, bool literal) {
  Outcome out;
  xreftest::WriteBbs(dir.Path(), bbs.users, bbs.aliases);
  xreftest::OpenBbs();
  xref::BeginRun(testbbs::Run());
  xref::RunPass(testbbs::Run(), 1);
  xref::RunPass(testbbs::Run(), 2);
  out.aliasesBeforePass3 = fixture::ReadFileBytes(dir.File("ALIAS.SL2"));
  if (literal) {
    LiteralPass3(testbbs::Run().State.userCount, testbbs::Run().State.aliasCount);
  } else {
    xref::RunPass(testbbs::Run(), 3);
  }
  xreftest::CloseBbs();
  out.users = fixture::ReadFileBytes(dir.File("USER.SL2"));
  out.aliases = fixture::ReadFileBytes(dir.File("ALIAS.SL2"));
  return out;
}

std::string Describe(const RandomBbs& bbs) {
  std::string out = "users:";
  for (const Rec& r : bbs.users) {
    out += " " + std::to_string(r.status) + (r.linked ? "+" : "-") + r.realName + "/" + r.aliasName;
    if (r.realNameLength != 0) out += "#" + std::to_string(r.realNameLength);
  }
  out += "\naliases:";
  for (const Rec& r : bbs.aliases) {
    out += " " + std::to_string(r.status) + (r.linked ? "+" : "-") + r.aliasName + ">" + r.realName;
    if (r.realNameLength != 0) out += "#" + std::to_string(r.realNameLength);
  }
  return out;
}

TEST(XrefPass3, SameFilesAsTheRecordByRecordWalk) {
  fixture::TempDir dir(true);
  std::mt19937 rng(20240611);
  int changedByPass3 = 0;
  for (int round = 0; round < 300; ++round) {
    RandomBbs bbs = MakeRandomBbs(rng);
    Outcome fast = RunPasses(dir, bbs, false);
    Outcome literal = RunPasses(dir, bbs, true);
    ASSERT_EQ(fast.aliasesBeforePass3, literal.aliasesBeforePass3);
    ASSERT_EQ(fast.aliases, literal.aliases) << "round " << round << "\n" << Describe(bbs);
    ASSERT_EQ(fast.users, literal.users) << "round " << round << "\n" << Describe(bbs);
    if (fast.aliases != fast.aliasesBeforePass3) ++changedByPass3;
  }
  // The comparison means something only if pass 3 had work in most rounds.
  EXPECT_GT(changedByPass3, 150);
}

// Counts the reads that reach the host.
class CountingEnv : public platform::EnvWrapper {
 public:
  CountingEnv() : EnvWrapper(platform::PosixEnv()) {}
  uint16_t Read(platform::Handle h, void* b, uint16_t c, uint16_t* d) override {
    ++reads;
    return EnvWrapper::Read(h, b, c, d);
  }
  int64_t reads = 0;
};

// 300 users, each with its alias record: the plain walk would read 90,000 alias
// records; pass 3 reads the user file once and the alias file about twice.
TEST(XrefPass3, ReadsEachFileAboutOnce) {
  fixture::TempDir dir(true);
  std::vector<Rec> users, aliases;
  std::mt19937 rng(3);
  std::vector<int> order(300);
  for (int i = 0; i < 300; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int i : order) {
    users.push_back({0, true, "USER " + std::to_string(i), "ALIAS " + std::to_string(i)});
    aliases.push_back({0, true, "USER " + std::to_string(i), "ALIAS " + std::to_string(i)});
  }
  xreftest::WriteBbs(dir.Path(), users, aliases);
  xreftest::OpenBbs();
  xref::BeginRun(testbbs::Run());
  CountingEnv env;
  testbbs::SetHost(&env);
  xref::RunPass(testbbs::Run(), 3);
  testbbs::SetHost(nullptr);
  xreftest::CloseBbs();
  EXPECT_EQ(testbbs::Run().State.pass3Reads, 600);
  EXPECT_LE(env.reads, 3 * 300 + 50);
}

// Cuts a file to its first keep bytes, as another process would, when pass 3
// reaches user at; notes the last user the pass reached and the problems it told.
class CutAt : public xref::XrefObserver {
 public:
  CutAt(std::string path, int32_t at, uintmax_t keep)
      : path_(std::move(path)), at_(at), keep_(keep) {}
  void Cut(int32_t i) const {
    if (i == at_) std::filesystem::resize_file(path_, keep_);
  }
  void Progress(int pass, int32_t i, int32_t) override {
    if (pass != 3) return;
    reached = i;
    Cut(i);
  }
  void Found(const xref::Problem&) override { ++found; }
  int32_t reached = 0;
  int found = 0;

 private:
  std::string path_;
  int32_t at_;
  uintmax_t keep_;
};

// 200 users, each with its alias record, every fifth with a second one of
// another alias (a problem of pass 3); the alias file is cut short while pass
// 3 is at user 100, whose only alias record lies past the cut. That record
// cannot be read, in place or through the engine: the pass ends at that user
// with the read failure pending, and leaves the files as the record-by-record
// walk does beside the same cut (which fails there too).
TEST(XrefPass3, AliasFileCutShortMidPassEndsAtTheFirstRecordPastTheCut) {
  fixture::TempDir dir(true);
  std::vector<Rec> users, aliases;
  for (int i = 0; i < 200; ++i) {
    users.push_back({0, true, "USER " + std::to_string(i), "ALIAS " + std::to_string(i)});
    if (i == 99) continue;
    aliases.push_back({0, true, "USER " + std::to_string(i), "ALIAS " + std::to_string(i)});
    if (i % 5 == 0) {
      aliases.push_back({0, true, "USER " + std::to_string(i), "OTHER " + std::to_string(i)});
    }
  }
  aliases.push_back({0, true, "USER 99", "ALIAS 99"});
  struct Result {
    fixture::Bytes users, aliases;
    bool failed = false;
    int32_t reached = 0;
    int found = 0;
  };
  auto run = [&](bool literal) {
    xreftest::WriteBbs(dir.Path(), users, aliases);
    const uintmax_t keep = std::filesystem::file_size(dir.File("ALIAS.SL2")) * 3 / 5;
    CutAt cut(dir.File("ALIAS.SL2"), 100, keep);
    datafile::StreamReporter reporter;
    testbbs::SetReporter(&reporter);
    xreftest::OpenBbs();
    xref::BeginRun(testbbs::Run());
    if (literal) {
      LiteralPass3(testbbs::Run().State.userCount, testbbs::Run().State.aliasCount,
                   [&](int32_t i) { cut.Cut(i); });
    } else {
      static_cast<void>(xref::RunPass(testbbs::Run(), 3, cut));
    }
    Result result;
    result.failed = datafile::Failed(testbbs::Engine());
    result.reached = cut.reached;
    result.found = cut.found;
    xreftest::CloseBbs();
    testbbs::SetReporter(nullptr);
    result.users = fixture::ReadFileBytes(dir.File("USER.SL2"));
    result.aliases = fixture::ReadFileBytes(dir.File("ALIAS.SL2"));
    return result;
  };
  const Result fast = run(false);
  const Result literal = run(true);
  EXPECT_TRUE(fast.failed);
  EXPECT_EQ(fast.reached, 100);
  EXPECT_TRUE(literal.failed);
  EXPECT_EQ(fast.aliases, literal.aliases);
  EXPECT_EQ(fast.users, literal.users);
  // The pass had work before the cut: twenty of the first hundred users own a
  // second record.
  EXPECT_EQ(fast.found, 20);
}

}  // namespace
