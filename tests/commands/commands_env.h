// Common set-up of the alias command tests: a fixture BBS in a fresh current
// folder, opened the way the shell opens it, the headless console, and helpers
// that read records and screen cells back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bbs/installation.h"
#include "datafile/check.h"
#include "datafile/shared_file.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/exit.h"
#include "support/bbs/test_installation.h"
#include "support/fixture.h"

namespace commandstest {

inline uint8_t Attr(uint8_t fore, uint8_t back) {
  return static_cast<uint8_t>(back << 4 | fore);
}

// The cells from column to column + length - 1 of row, as cp437 bytes.
inline std::string Cells(int column, int row, int length) {
  return platform::RowText(row).substr(static_cast<size_t>(column - 1),
                                       static_cast<size_t>(length));
}

// Row as the operator sees it, as cp437 bytes: blanked cells (character 219 in
// black on black) read as blanks, trailing blanks dropped.
inline std::string Row(int row) {
  std::string text;
  for (int c = 1; c <= platform::kScreenColumns; ++c) {
    platform::Cell cell = platform::CellAt(c, row);
    text.push_back(cell.ch == 219 && cell.attr == 0 ? ' ' : static_cast<char>(cell.ch));
  }
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// True when every cell of the range has attribute attr.
inline ::testing::AssertionResult AttrRun(int column, int row, int length, uint8_t attr) {
  for (int c = column; c < column + length; ++c) {
    if (platform::CellAt(c, row).attr != attr) {
      return ::testing::AssertionFailure()
             << "cell (" << c << "," << row << ") has attribute "
             << int(platform::CellAt(c, row).attr) << ", not " << int(attr);
    }
  }
  return ::testing::AssertionSuccess();
}

inline fixture::UserSpec User(const std::string& realName, const std::string& aliasName = "") {
  fixture::UserSpec u;
  u.realName = realName;
  u.aliasName = aliasName;
  return u;
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VEVIR");
    dir_ = std::make_unique<fixture::TempDir>(true);
    platform::InitConsole(platform::ConsoleBackend::Headless);
    platform::HeadlessReset();
    platform::ResetExitChain();
    testbbs::ResetInstallation();
  }
  void TearDown() override {
    CloseBbs();
    testbbs::SetHost(nullptr);
    platform::ResetExitChain();
    dir_.reset();
  }

  // Writes layout into the current folder and opens it as the shell does.
  void OpenBbs(const fixture::BbsSpec& layout) {
    spec_ = layout;
    fixture::WriteBbs(dir_->Path(), layout);
    Reopen();
  }
  void Reopen() {
    // The shared record buffers are kept across a reopen, as across commands.
    bbs::CommandRecords records = testbbs::Installed().Records;
    ASSERT_EQ(testbbs::OpenInstallation(), bbs::OpenResult::Opened);
    testbbs::Installed().Records = records;
    open_ = true;
  }
  void CloseBbs() {
    if (!open_) return;
    bbs::CloseInstallation(testbbs::Installed());
    open_ = false;
  }

  std::string File(const std::string& name) const { return dir_->File(name); }
  fixture::Bytes FileBytes(const std::string& name) const {
    return fixture::ReadFileBytes(File(name));
  }

  // Record n of a data file as it is on disk.
  fixture::Bytes Record(const std::string& name, int32_t n) const {
    fixture::Bytes file = FileBytes(name);
    uint16_t size = fixture::GetU16(file, 2);
    uint32_t first = fixture::GetU32(file, 4);
    size_t at = first + static_cast<size_t>(n - 1) * size;
    return fixture::Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                          file.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  fixture::Bytes UserRecordBytes(int32_t n) const { return Record("USER.SL2", n); }
  fixture::Bytes AliasRecordBytes(int32_t n) const { return Record("ALIAS.SL2", n); }
  int32_t AliasFreeHead() const {
    return static_cast<int32_t>(fixture::GetU32(FileBytes("ALIAS.SL2"), 8));
  }

  // Changes bytes of record n of a data file on disk, as another node would.
  void Poke(const std::string& name, int32_t n, size_t offset, const fixture::Bytes& bytes) {
    fixture::Bytes file = FileBytes(name);
    size_t at = fixture::GetU32(file, 4) + static_cast<size_t>(n - 1) * fixture::GetU16(file, 2);
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at + offset));
    fixture::WriteFileBytes(File(name), file);
  }

  // "SORRY! - This user does NOT exist!" on row, SORRY! in light red, and the key
  // wait two rows below.
  static void ExpectUserGone(int row) {
    EXPECT_EQ(Row(row), "SORRY! - This user does NOT exist!");
    EXPECT_TRUE(AttrRun(1, row, 6, Attr(12, 0)));
    EXPECT_EQ(Row(row + 2), "Press Any Key To Continue");
  }

  // The alias tree checked as a whole.
  void ExpectAliasTreeValid() {
    datafile::FileCheck report =
        datafile::CheckTreeFile(testbbs::Installed().Files.AliasFile, bbs::CompareAliasNames);
    EXPECT_TRUE(report.Clean()) << (report.Texts().empty() ? "" : report.Texts().front());
  }
  bbs::RecordNumber AliasNumber(const std::string& alias) {
    bbs::AliasRecord record;
    bbs::RecordNumber n = 0;
    static_cast<void>(bbs::FindAlias(testbbs::Installed(), platform::Text(alias), record, n));
    return n;
  }

  // The record with its text field at offset set as the commands store it:
  // length byte and characters, the bytes after them kept.
  static fixture::Bytes WithText(fixture::Bytes record, size_t offset, const std::string& text) {
    record.at(offset) = static_cast<uint8_t>(text.size());
    for (size_t i = 0; i < text.size(); ++i)
      record.at(offset + 1 + i) = static_cast<uint8_t>(text[i]);
    return record;
  }

  std::unique_ptr<fixture::TempDir> dir_;
  fixture::BbsSpec spec_;
  bool open_ = false;
};

}  // namespace commandstest
