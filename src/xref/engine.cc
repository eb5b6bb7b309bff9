// The X-Ref engine: the record step, the four passes with their repairs written at
// once through the alias operations, the problems told to the observer, and the
// check of both files that a run must pass before its first repair.
#include "xref/engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bbs/alias_ops.h"
#include "bbs/installation.h"
#include "bbs/user_files.h"
#include "datafile/file_header.h"
#include "datafile/report.h"
#include "datafile/shared_file.h"
#include "datafile/tree.h"
#include "datafile/walk.h"
#include "platform/parallel.h"
#include "xref/name_table.h"

namespace xref {

namespace {

using bbs::AliasRecord;
using bbs::RecordNumber;
using bbs::UserRecord;
using platform::Text;

// Passes 1 and 3 walk USER.SL2, passes 2 and 4 ALIAS.SL2.
bool WalksUsers(int pass) {
  return pass == 1 || pass == 3;
}

// The record step: record i of the pass's file into the checks' own buffer, then
// the observer's progress.
// A failed read stays pending on the engine: the record is left zero (which no
// check acts on, status 0 with empty names) and the walk ends before its next step.
void RecordStep(XrefRun& run, int pass, int32_t i, int32_t count, XrefObserver& observer) {
  if (WalksUsers(pass)) {
    static_cast<void>(bbs::ReadUser(run.Bbs, i, run.U));
  } else {
    static_cast<void>(bbs::ReadAlias(run.Bbs, i, run.A));
  }
  observer.Progress(pass, i, count);
}

Problem MakeProblem(int pass, const Text& userName, RecordNumber userRecord, const Text& aliasName,
                    RecordNumber aliasRecord) {
  Problem problem;
  problem.pass = pass;
  problem.userName = userName.Str();
  problem.userRecord = userRecord;
  problem.aliasName = aliasName.Str();
  problem.aliasRecord = aliasRecord;
  return problem;
}

// The record number of the user of that real name (record receives it), or 0.
// A fault gives 0 and stays pending: every repair after it fails at once, and the
// walk ends before its next step.
RecordNumber FindUserRecord(XrefRun& run, const Text& name, UserRecord& record) {
  RecordNumber n = 0;
  static_cast<void>(bbs::FindUser(run.Bbs, name, record, n));
  return n;
}

std::string RecordText(RecordNumber n) {
  std::string text = "#";
  text += std::to_string(n);
  return text;
}

// Records from on, count of them, into bytes in as few transfers as the DOS
// count allows, in place of a read per record. A failed read stays pending and
// leaves the records from it on zero, as failed record reads do.
void ReadRun(datafile::DataFile& file, RecordNumber from, size_t count,
             std::vector<uint8_t>& bytes) {
  const size_t size = file.recordSize;
  bytes.resize(count * size);
  const size_t perTransfer = std::max<size_t>(1, size_t{0xFFFF} / size);
  for (size_t done = 0; done < count;) {
    const size_t records = std::min(perTransfer, count - done);
    static_cast<void>(
        datafile::ReadAt(file.file, bytes.data() + done * size,
                         datafile::RecordPosition(file, from + static_cast<RecordNumber>(done)),
                         static_cast<uint16_t>(records * size)));
    done += records;
  }
}

// The name a step asks its pass's table for: the name field in the step's
// record (a length byte and NameLength characters) and its NameHash, taken
// when the step's block was read.
struct StepName {
  const uint8_t* field = nullptr;
  uint64_t hash = 0;
};

// What a tree search of the file answers, read from a table built by one walk
// of the tree, or by one front-to-back read of the records a check of both
// files found in it (BuildFromCheck): the record of each name a search
// reaches, and nothing else. A
// record is reached by a search for its name exactly when the walk in key order
// meets the names strictly rising (no repeated or out-of-order key anywhere) and
// no record marked free; for any other tree Build says no and the passes search
// the tree record by record. The passes only add leaves to the alias tree, which
// Note keeps, and never change a user's RealName or a link of USER.SL2.
class SearchTable {
 public:
  SearchTable(datafile::DataFile& file, datafile::CompareFunc compare, int nameOffset)
      : file_(file), compare_(compare), nameOffset_(nameOffset) {}

  // The table from one front-to-back read of the records the checked tree
  // held, in turns under the header lock as the walk reads. Yes when built;
  // No when it cannot be (a refused lock, a failed read: the pass then searches
  // the tree for each record); Changed when the tree shows a change since the
  // check (another node count, a record of it marked free, a file cut short),
  // and the tree must be walked.
  enum class Scan : uint8_t { Yes, No, Changed };
  Scan BuildFromCheck(const CheckedTree& tree) {
    if (!tree.known) return Scan::Changed;
    const auto last = static_cast<RecordNumber>(tree.inTree.size()) - 1;
    const int32_t size = file_.recordSize;
    table_.Reserve(tree.records);
    for (RecordNumber from = 1;; from += kScanTurn) {
      if (!datafile::BeginUpdate(file_, 0).IsOk()) return Scan::No;
      Scan turn = ScanTurn(tree, from, std::min(last, from + kScanTurn - 1), size);
      // The node count again at the end: a count that moved while the records
      // were read means the tree changed under the turns.
      if (turn == Scan::Yes && from + kScanTurn > last) turn = SameNodeCount(tree);
      // A failed unlock has been reported; the turn's records stand.
      static_cast<void>(datafile::EndUpdate(file_));
      if (datafile::Failed(file_)) return Scan::No;
      if (turn != Scan::Yes) return turn;
      if (from + kScanTurn > last) break;
    }
    table_.Seal();
    return Scan::Yes;
  }

  bool Build() {
    RecordNumber root = 0;
    if (!datafile::TreeRoot(file_, root).IsOk()) return false;
    std::vector<uint8_t> last(datafile::kMaxRecordSize);
    bool any = false, sound = true;
    datafile::WalkResult walked = datafile::WalkInOrder(
        file_, root,
        [&](RecordNumber n, const uint8_t* record) {
          if (datafile::NodeStatus(record) == datafile::kFreeStatus ||
              (any && datafile::ToComparison(compare_(record, last.data())) !=
                          datafile::Comparison::GoRight)) {
            sound = false;
            return false;
          }
          std::memcpy(last.data(), record, file_.recordSize);
          any = true;
          table_.Add(NameHash(record + nameOffset_), n);
          return true;
        },
        compare_);
    if (!sound || walked.stop != datafile::WalkStop::Done || datafile::Failed(file_)) return false;
    table_.Seal();
    return true;
  }

  // The record a search for the name finds, or 0. The field is the key of
  // the search as it lies:
  // its bytes are copied where this file's key lies in a record buffer of the
  // table's own, which the comparison reads nothing else of, so no name text
  // is made and no record is cleared per search. A candidate is compared where
  // the mapping holds it (only the lines of its name are read), else on a copy.
  RecordNumber FindName(const StepName& name) {
    std::memcpy(key_.data() + nameOffset_, name.field, bbs::NameLength + 1);
    RecordNumber found = 0;
    auto confirmed = [&](RecordNumber n) {
      if (datafile::ToComparison(CompareInPlace(key_.data(), n)) == datafile::Comparison::Found) {
        found = n;
        return true;
      }
      return false;
    };
    // The records the table was built with, then those linked in since.
    table_.FindIf(name.hash, confirmed);
    return found;
  }

  // What FindName would answer, told from memory alone and on any thread:
  // each candidate compared where view (this table's file as the host showed
  // it) holds it. key is a record buffer of the caller's, zero but for the
  // name copied in. Unknown when a candidate lies outside view.
  enum class Answer : uint8_t { None, Found, Unknown };
  Answer FindNameIn(const StepName& name, const platform::MappedView& view, uint8_t* key) const {
    std::memcpy(key + nameOffset_, name.field, bbs::NameLength + 1);
    Answer answer = Answer::None;
    table_.FindIf(name.hash, [&](RecordNumber n) {
      const int64_t position = datafile::RecordPosition(file_, n);
      if (!view.Covers(position, file_.recordSize)) {
        answer = Answer::Unknown;
        return true;
      }
      if (datafile::ToComparison(compare_(key, view.base + position)) ==
          datafile::Comparison::Found) {
        answer = Answer::Found;
        return true;
      }
      return false;
    });
    return answer;
  }

  // Record n, just linked into the tree under key's name.
  void Note(const uint8_t* key, RecordNumber n) { table_.Add(NameHash(key + nameOffset_), n); }

  const NameTable& Table() const { return table_; }

 private:
  // Records read in one turn of BuildFromCheck: about as long under the lock as
  // a turn of the walk, which reads its records in key order.
  static constexpr int32_t kScanTurn = 8 * datafile::kWalkTurn;

  // compare(key, record n): the record read in place when the view covers it
  // and is not cut meanwhile, otherwise read through the engine (a failed read
  // compares as no match).
  uint8_t CompareInPlace(const uint8_t* key, RecordNumber n) {
    const platform::MappedView view = datafile::InPlaceView(file_);
    const int64_t position = datafile::RecordPosition(file_, n);
    if (view.Covers(position, file_.recordSize)) {
      const uint8_t result = compare_(key, view.base + position);
      if (!view.Torn()) return result;
    }
    if (!datafile::ReadRecord(file_, n, record_.data()).IsOk()) return 0;
    return compare_(key, record_.data());
  }

  Scan SameNodeCount(const CheckedTree& tree) {
    datafile::TreeHeader header;
    if (!datafile::ReadTreeHeader(file_, header).IsOk()) return Scan::No;
    return header.NodeCount() == tree.nodeCount ? Scan::Yes : Scan::Changed;
  }

  // Records from to to of the checked tree into the table, under the header
  // lock the caller holds: read where the mapping holds them, else copied.
  Scan ScanTurn(const CheckedTree& tree, RecordNumber from, RecordNumber to, int32_t size) {
    if (from == 1) {
      if (Scan same = SameNodeCount(tree); same != Scan::Yes) return same;
    }
    if (to > datafile::KnownRecordCount(file_)) {
      int32_t count = 0;
      if (!datafile::RecordCount(file_, count).IsOk()) return Scan::No;
      if (to > count) return Scan::Changed;
    }
    // In place where the mapping holds the turn's records, else copied in one run.
    platform::MappedView view = datafile::InPlaceView(file_);
    const int32_t first = file_.firstRecordOffset + (from - 1) * size;
    const uint8_t* records = nullptr;
    if (to >= from && view.Covers(first, int64_t{to - from + 1} * size)) {
      records = view.base + first;
    } else if (to >= from) {
      ReadRun(file_, from, static_cast<size_t>(to - from + 1), turn_);
      if (datafile::Failed(file_)) return Scan::No;
      records = turn_.data();
    }
    for (RecordNumber n = from; n <= to; ++n) {
      if (!tree.inTree[static_cast<size_t>(n)]) continue;
      const uint8_t* record = records + static_cast<size_t>(n - from) * static_cast<size_t>(size);
      if (datafile::NodeStatus(record) == datafile::kFreeStatus) return Scan::Changed;
      table_.Add(NameHash(record + nameOffset_), n);
    }
    return view.Torn() ? Scan::Changed : Scan::Yes;
  }

  datafile::DataFile& file_;
  datafile::CompareFunc compare_;
  int nameOffset_;
  NameTable table_;
  std::array<uint8_t, datafile::kMaxRecordSize> record_{};
  std::array<uint8_t, datafile::kMaxRecordSize> key_{};  // the key of FindName
  std::vector<uint8_t> turn_;                            // a turn's records where they are copied
};

// The search tables of one pass: the alias tree's in pass 1, the user tree's in
// passes 2 and 4; absent where the pass searches the tree itself.
struct PassTables {
  std::optional<SearchTable> aliases;
  std::optional<SearchTable> users;
};

// True when the table shows the tree holds no alias of that name (a search
// would miss it); false when it may hold one, or there is no table.
bool AliasSurelyMissing(PassTables& tables, const StepName& name) {
  return tables.aliases && tables.aliases->FindName(name) == 0;
}

// True when the table shows the user tree holds a user of that real name;
// false when it may not, or there is no table.
bool UserSurelyThere(PassTables& tables, const StepName& name) {
  return tables.users && tables.users->FindName(name) != 0;
}
bool UserSurelyMissing(PassTables& tables, const StepName& name) {
  return tables.users && tables.users->FindName(name) == 0;
}

// Deletes alias record n through the tree, by its alias, and completes problem
// with the outcome. A deletion removes whatever record the tree holds under that
// alias; where the tree and the file disagree (record n is lost from the tree,
// and another record holds the same alias) that would be another user's valid
// alias, so the tree is asked first and any other record is left alone.
void DeleteForProblem(XrefRun& run, const Text& alias, RecordNumber n, Problem& problem) {
  AliasRecord held;
  RecordNumber inTree = 0;
  // A fault gives 0 and stays pending (see FindUserRecord).
  static_cast<void>(bbs::FindAlias(run.Bbs, alias, held, inTree));
  if (inTree != n) {
    problem.reason = inTree == 0 ? "the alias tree does not hold the record"
                                 : "the alias tree holds record " + RecordText(inTree) +
                                       " under that alias, not this one";
    return;
  }
  switch (bbs::DeleteAlias(run.Bbs, alias).outcome) {
    case datafile::DeleteOutcome::Deleted:
      problem.repaired = true;
      break;
    case datafile::DeleteOutcome::NotFound:
      problem.reason = "another node deleted the record meanwhile";
      break;
    case datafile::DeleteOutcome::LockRefused:
      problem.reason = "the header lock of ALIAS.SL2 was refused";
      break;
    case datafile::DeleteOutcome::Failed:
      problem.reason = "a read or write failed";
      break;
  }
}

// Pass 1: a user in use whose alias has no record gets one with both names. Only
// an insertion that took place counts as fixed: InsertAlias refuses an alias that
// is some user's real name (or a lock it cannot get), and the problem is then
// still there.
void CheckUserAliasExists(XrefRun& run, int32_t i, const StepName& name, PassTables& tables,
                          XrefObserver& observer) {
  XrefState& state = run.State;
  const UserRecord& user = run.U;
  // A length byte of 0 is an empty alias.
  if (user.Status() != 0 || user.Data()[bbs::AliasNameOffset] == 0) return;
  // The table answers where the tree holds the alias; a miss is confirmed by
  // the tree itself, as of now.
  if (tables.aliases && !AliasSurelyMissing(tables, name)) return;
  RecordNumber found = 0;
  // A fault gives 0 and stays pending (see FindUserRecord).
  static_cast<void>(bbs::FindAlias(run.Bbs, user.AliasName(), run.A, found));
  if (found != 0) return;
  ++state.ProblemsFound;
  Problem problem = MakeProblem(1, user.RealName(), i, user.AliasName(), 0);
  problem.repair = "add the missing alias record";
  if (!observer.MayRepair(problem, problem.reason)) {
    observer.Found(problem);
    return;
  }
  AliasRecord fresh;  // every byte zero, status 0 included
  fresh.SetRealName(user.RealName());
  fresh.SetAliasName(user.AliasName());
  RecordNumber added = 0;
  bbs::AliasOutcome outcome = bbs::InsertAlias(run.Bbs, fresh, added);
  problem.aliasRecord = added;
  switch (outcome) {
    case bbs::AliasOutcome::Added:
      ++state.ProblemsFixed;
      problem.repaired = true;
      if (tables.aliases) tables.aliases->Note(fresh.Data(), added);
      break;
    case bbs::AliasOutcome::IsRealName: {
      UserRecord other;
      RecordNumber otherNumber = FindUserRecord(run, user.AliasName(), other);
      problem.reason = "the alias is the real name of user " + RecordText(otherNumber) +
                       "; give the user another alias";
      break;
    }
    case bbs::AliasOutcome::AliasTaken:
      problem.reason = "another node added an alias record of that name meanwhile";
      break;
    case bbs::AliasOutcome::LockRefused:
      problem.reason = "the header lock of ALIAS.SL2 was refused";
      break;
    default:
      problem.reason = "a read or write failed";
      break;
  }
  observer.Found(problem);
}

// Pass 2: an alias record equal to a user's real name goes. Its owner's alias
// field is emptied first, and only while it holds that same alias (an owner with
// another alias of its own keeps it); then the record is deleted. A stop between
// the two leaves a record that the next run deletes, never an owner naming a
// real name that no run could mend.
void CheckAliasIsRealName(XrefRun& run, int32_t i, const StepName& name, PassTables& tables,
                          XrefObserver& observer) {
  XrefState& state = run.State;
  // Most records are judged on the step's buffer as it lies; the searches and
  // the repair below work on a copy of their own.
  if (run.A.Status() != 0) return;
  if (UserSurelyMissing(tables, name)) return;
  const AliasRecord alias = run.A;
  UserRecord user;
  RecordNumber userNumber = FindUserRecord(run, alias.AliasName(), user);
  if (userNumber == 0) return;
  ++state.ProblemsFound;
  UserRecord owner;
  RecordNumber ownerNumber = FindUserRecord(run, alias.RealName(), owner);
  Problem problem = MakeProblem(2, alias.RealName(), ownerNumber, alias.AliasName(), i);
  problem.repair =
      "delete the alias record, which is the real name of user " + RecordText(userNumber);
  if (!observer.MayRepair(problem, problem.reason)) {
    observer.Found(problem);
    return;
  }
  // Read again under the lock before the write, so that what another node wrote
  // into the owner's record since the search is kept.
  if (ownerNumber == 0) {
    problem.repair += "; it names no user";
  } else if (bbs::ReleaseUserAlias(run.Bbs, ownerNumber, owner, alias.AliasName())) {
    problem.repair += "; empty the owner's alias";
  } else {
    problem.repair += "; the owner's alias is another and stays";
  }
  DeleteForProblem(run, alias.AliasName(), i, problem);
  if (problem.repaired) ++state.ProblemsFixed;
  observer.Found(problem);
}

// Pass 4: an alias record whose owner does not exist goes.
void CheckAliasOwnerExists(XrefRun& run, int32_t i, const StepName& name, PassTables& tables,
                           XrefObserver& observer) {
  XrefState& state = run.State;
  if (run.A.Status() != 0) return;
  if (UserSurelyThere(tables, name)) return;
  const AliasRecord alias = run.A;
  UserRecord owner;
  if (FindUserRecord(run, alias.RealName(), owner) != 0) return;
  ++state.ProblemsFound;
  Problem problem = MakeProblem(4, alias.RealName(), 0, alias.AliasName(), i);
  problem.repair = "delete the alias record: no user has its real name";
  if (!observer.MayRepair(problem, problem.reason)) {
    observer.Found(problem);
    return;
  }
  DeleteForProblem(run, alias.AliasName(), i, problem);
  if (problem.repaired) ++state.ProblemsFixed;
  observer.Found(problem);
}

// Pass 3 deletes every alias record in use that names a user in use by RealName
// but holds another alias than the user's. Walking all alias records for every
// user would cost userCount x aliasCount reads; instead one gathering read of
// records 1..aliasCount notes, by RealName, the records in use. Within the pass
// no record name changes and no status becomes 0 (nothing is allocated; a
// deletion only rewrites links and frees a record), so a record that is not a
// candidate now could never qualify later. Each candidate of a user is looked
// at again just before it is judged, in record order (where the mapping holds
// it, in place; else, and for every problem, read through the engine), so
// every deletion is decided on what the file holds at that moment, exactly as
// the full walk decides it.
class MultipleAliasCheck {
 public:
  // Records read together by the gathering read.
  static constexpr RecordNumber kGatherRun = 256;

  void Gather(XrefRun& run) {
    XrefState& state = run.State;
    datafile::DataFile& file = run.Bbs.Files.AliasFile;
    const size_t size = file.recordSize;
    std::vector<uint8_t> bytes;
    byRealName_.Reserve(static_cast<size_t>(std::max(state.aliasCount, 0)));
    for (RecordNumber j = 1; j <= state.aliasCount && !datafile::Failed(run.Bbs.Engine);) {
      // A failed read stays pending and ends the gathering (zero records hold no name).
      const RecordNumber last = std::min(state.aliasCount, j + kGatherRun - 1);
      ReadRun(file, j, static_cast<size_t>(last - j + 1), bytes);
      for (RecordNumber k = j; k <= last; ++k) {
        const uint8_t* record = bytes.data() + static_cast<size_t>(k - j) * size;
        ++state.pass3Reads;
        if (datafile::NodeStatus(record) == 0) {
          byRealName_.Add(NameHash(record + bbs::RealNameOffset), k);
        }
      }
      j = last + 1;
    }
    byRealName_.Seal();
  }

  const NameTable& Table() const { return byRealName_; }

  // The user's real name is name, as its field holds it.
  void Check(XrefRun& run, int32_t i, const UserRecord& user, const StepName& name,
             XrefObserver& observer) {
    if (user.Status() != 0) return;
    XrefState& state = run.State;
    AliasRecord& alias = run.A;
    byRealName_.FindIf(name.hash, [&](RecordNumber j) {
      ++state.pass3Reads;
      if (ClearInPlace(run, user, j)) return false;
      // A failed read leaves the record zero, which is no match (status aside).
      static_cast<void>(bbs::ReadAlias(run.Bbs, j, alias));
      if (alias.Status() == 0 && alias.RealName() == user.RealName() &&
          alias.AliasName() != user.AliasName()) {
        Problem problem = MakeProblem(3, user.RealName(), i, alias.AliasName(), j);
        problem.repair = user.AliasName().Empty()
                             ? "delete the alias record: the user has no alias"
                             : "delete the alias record: the user holds another alias";
        if (observer.MayRepair(problem, problem.reason)) {
          Text name = alias.AliasName();
          DeleteForProblem(run, name, j, problem);
        }
        observer.Found(problem);
      }
      return false;  // every candidate of the user
    });
  }

 private:
  // True when alias record j, read where the file's mapping holds it, is
  // surely no problem of user as a read of it now would show: not in use,
  // another real name, or the user's own alias. False where that cannot be
  // told so (no view of the record, a failure pending, a name longer than its
  // field, whose text reaches past it; a view cut meanwhile), or the record
  // is a problem: it is then read through the engine and judged on the copy,
  // which is also what a repair works from.
  static bool ClearInPlace(XrefRun& run, const UserRecord& user, RecordNumber j) {
    const uint8_t* u = user.Data();
    if (!NamesFit(u) || datafile::Failed(run.Bbs.Engine)) return false;
    datafile::DataFile& file = run.Bbs.Files.AliasFile;
    const platform::MappedView view = datafile::InPlaceView(file);
    const int64_t position = datafile::RecordPosition(file, j);
    if (!view.Covers(position, file.recordSize)) return false;
    const bool clear = ClearOn(u, view.base + position);
    // The guard's mark is read after the record, not before it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return clear && !view.Torn();
  }

  // Both names of user record u lie within their fields: compared as they
  // lie, they are the names a read of u gives.
  static bool NamesFit(const uint8_t* u) {
    return u[bbs::RealNameOffset] <= bbs::NameLength && u[bbs::AliasNameOffset] <= bbs::NameLength;
  }

  // ClearInPlace on user record u and alias record a as they lie.
  static bool ClearOn(const uint8_t* u, const uint8_t* a) {
    auto same = [&](int offset) {
      return std::memcmp(a + offset, u + offset, size_t{a[offset]} + 1) == 0;
    };
    if (a[0] != 0) return true;
    if (a[bbs::RealNameOffset] > bbs::NameLength) return false;
    return !same(bbs::RealNameOffset) ||
           (a[bbs::AliasNameOffset] <= bbs::NameLength && same(bbs::AliasNameOffset));
  }

 public:
  // True when every candidate of user record u (its real name hashed to hash)
  // is clear where view (of file) holds it, as ClearInPlace tells it: the step
  // of u then reads no record through the engine and finds nothing. reads
  // gains the candidates looked at. From memory alone, on any thread.
  bool ClearAhead(const uint8_t* u, uint64_t hash, const datafile::DataFile& file,
                  const platform::MappedView& view, int64_t& reads) const {
    if (!NamesFit(u)) return false;
    int64_t looked = 0;
    const bool unclear = byRealName_.FindIf(hash, [&](RecordNumber j) {
      ++looked;
      const int64_t position = datafile::RecordPosition(file, j);
      return !view.Covers(position, file.recordSize) || !ClearOn(u, view.base + position);
    });
    if (unclear) return false;
    reads += looked;
    return true;
  }

 private:
  NameTable byRealName_;
};

// What a pass's steps ask a table for, so that a block's lookups can be
// fetched before its steps: the table, the offset of the name each step asks
// it for, and the file of the candidates with the bytes of a candidate the
// confirmation reads (its name field, or the fields pass 3 judges).
struct StepLookup {
  const NameTable* table = nullptr;
  int nameOffset = 0;
  datafile::DataFile* candidates = nullptr;
  int from = 0, to = 0;
};

// Starts fetching the first record table names under hash, where the mapping
// of file holds it (bytes from..to of it): the read that confirms it then
// finds it in the cache.
void PrefetchCandidate(const NameTable& table, uint64_t hash, datafile::DataFile& file,
                       const platform::MappedView& view, int from, int to) {
  table.FindIf(hash, [&](RecordNumber n) {
    const int64_t position = datafile::RecordPosition(file, n);
    if (view.Covers(position, file.recordSize)) {
      __builtin_prefetch(view.base + position + from);
      __builtin_prefetch(view.base + position + (from + to) / 2);
      __builtin_prefetch(view.base + position + to - 1);
    }
    return true;
  });
}

// The records of a pass's steps, read a block at a time where the block's lock
// check is made (one transfer, or two where the records are long), in place of
// one read per step, with the hash of the name each step will ask a table
// for. A step's lookup is a chain of dependent misses (its table slot, then
// the candidate record the slot names), so the block's lookups are fetched
// stage by stage before its first step: every step's slot, then, from the
// slots arrived meanwhile, every step's first candidate. The misses of a
// whole block overlap instead of a few steps' (the fetches are hints only:
// each step still asks the table and reads the candidate itself, as of then).
// A step that met a problem may have written (a repair, in this file or
// through the trees); the rest of the block is then read again before the
// next step, so every step judges what the file holds after the repairs
// before it.
class StepBlock {
 public:
  StepBlock(datafile::DataFile& file, const StepLookup& lookup) : file_(file), lookup_(lookup) {}

  // The steps taken ahead (JudgeAhead; empty for none): their records are
  // neither read nor hashed, nor their lookups fetched.
  void Skip(const std::vector<uint8_t>& ahead) { ahead_ = ahead.empty() ? nullptr : ahead.data(); }
  bool TakenAhead(RecordNumber n) const { return ahead_ != nullptr && ahead_[n] != 0; }

  // Reads records from to to (at most kStepsPerProbe of them), and starts
  // fetching their lookups. A failed read stays pending and leaves the records
  // zero, as a failed record step does.
  void Read(RecordNumber from, RecordNumber to) {
    first_ = from;
    to_ = to;
    Copy(from);
    if (lookup_.table == nullptr) return;
    const auto end = static_cast<size_t>(to - from + 1);
    auto taken = [&](size_t k) { return TakenAhead(from + static_cast<RecordNumber>(k)); };
    for (size_t k = 0; k < end; ++k) {
      if (!taken(k)) lookup_.table->Prefetch(hashes_[k]);
    }
    const platform::MappedView view = datafile::InPlaceView(*lookup_.candidates);
    if (view.base == nullptr) return;
    for (size_t k = 0; k < end; ++k) {
      if (taken(k)) continue;
      PrefetchCandidate(*lookup_.table, hashes_[k], *lookup_.candidates, view, lookup_.from,
                        lookup_.to);
    }
  }

  // Reads the block's records from on again, after a step that wrote. Their
  // lookups were fetched with the block: the fetches are not made again (a
  // changed name only makes one of them useless).
  void ReadAgain(RecordNumber from) { Copy(from); }

  bool Holds(RecordNumber n) const { return !stale_ && n >= from_ && n <= to_; }
  void MarkStale() { stale_ = true; }
  const uint8_t* Record(RecordNumber n) const {
    return bytes_.data() + static_cast<size_t>(n - from_) * file_.recordSize;
  }
  // The hash of the name record n's step asks for, as the block holds n.
  uint64_t HashOf(RecordNumber n) const { return hashes_[static_cast<size_t>(n - first_)]; }

 private:
  void Copy(RecordNumber from) {
    const size_t size = file_.recordSize;
    from_ = from;
    stale_ = false;
    const auto count = static_cast<size_t>(to_ - from + 1);
    hashes_.resize(static_cast<size_t>(to_ - first_ + 1));
    bool all = true;  // every step of the rest taken ahead: nothing to read
    for (RecordNumber n = from; n <= to_ && all; ++n) all = TakenAhead(n);
    if (all) return;
    ReadRun(file_, from, count, bytes_);
    uint64_t* hashes = hashes_.data() + (from - first_);
    for (size_t k = 0; k < count; ++k) {
      if (TakenAhead(from + static_cast<RecordNumber>(k))) continue;
      hashes[k] = NameHash(bytes_.data() + k * size + lookup_.nameOffset);
    }
  }

  datafile::DataFile& file_;
  StepLookup lookup_;
  RecordNumber first_ = 1, from_ = 1, to_ = 0;  // the block, and its records held
  bool stale_ = false;
  const uint8_t* ahead_ = nullptr;  // by record number, where steps were taken ahead
  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> hashes_;  // by step from the block's first on
};

// Steps of a pass taken ahead where nothing but the run changes the files
// (XrefRun::stillFiles), side by side on several threads: ahead[i] is 1 when
// step i would search nothing and find nothing, as its record and its table's
// answer show (a record not in use, an empty alias, an answer confirmed on the
// candidate as it lies). Such a step stays so while the pass repairs, so the
// pass need not take it: pass 1 only adds aliases, passes 2 and 4 only free
// their own step's alias record and empty users' alias fields, and pass 3
// only frees records, which then clear. Empty where the files are not in view
// (nothing is then taken ahead). reads gains the pass 3 candidates the steps
// taken ahead looked at. table is the pass's search table (none for pass 3, or
// where the pass searches the tree itself). The views are taken here, under
// one lock check of each file; the threads call nothing of the host.
std::vector<uint8_t> JudgeAhead(XrefRun& run, int pass, int32_t count, const SearchTable* table,
                                const MultipleAliasCheck& multiple, const StepLookup& lookup,
                                int64_t& reads) {
  datafile::DataFile& users = run.Bbs.Files.UserFile;
  datafile::DataFile& aliases = run.Bbs.Files.AliasFile;
  const datafile::ReadProbe userProbe(users), aliasProbe(aliases);
  const platform::MappedView userView = datafile::InPlaceView(users);
  const platform::MappedView aliasView = datafile::InPlaceView(aliases);
  if (userView.base == nullptr || aliasView.base == nullptr) return {};
  const datafile::DataFile& walked = WalksUsers(pass) ? users : aliases;
  const platform::MappedView& stepView = WalksUsers(pass) ? userView : aliasView;
  const int nameOffset = lookup.nameOffset;
  std::vector<uint8_t> ahead(static_cast<size_t>(count) + 1, 0);
  constexpr int32_t kChunk = 16384;
  const int chunks = static_cast<int>((count + kChunk - 1) / kChunk);
  std::vector<int64_t> chunkReads(static_cast<size_t>(chunks), 0);
  // The table the steps ask, and the view of its candidates' file.
  const NameTable* names = lookup.table;
  const platform::MappedView& candidatesView = lookup.candidates == &aliases ? aliasView : userView;
  platform::RunTasks(chunks, [&](int c) {
    std::array<uint8_t, datafile::kMaxRecordSize> key{};
    // Steps in groups whose lookups are fetched stage by stage before they are
    // judged, as StepBlock fetches a block's: every step's slot, then every
    // step's first candidate.
    constexpr RecordNumber kGroup = 32;
    std::array<const uint8_t*, kGroup> records{};
    std::array<uint64_t, kGroup> hashes{};
    const RecordNumber first = c * kChunk + 1, last = std::min(count, first + kChunk - 1);
    for (RecordNumber g = first; g <= last; g += kGroup) {
      const RecordNumber end = std::min(last, g + kGroup - 1);
      for (RecordNumber i = g; i <= end; ++i) {
        const size_t k = static_cast<size_t>(i - g);
        const int64_t position = datafile::RecordPosition(walked, i);
        records[k] =
            stepView.Covers(position, walked.recordSize) ? stepView.base + position : nullptr;
        if (records[k] == nullptr || names == nullptr) continue;
        hashes[k] = NameHash(records[k] + nameOffset);
        names->Prefetch(hashes[k]);
      }
      for (RecordNumber i = g; i <= end && names != nullptr; ++i) {
        const size_t k = static_cast<size_t>(i - g);
        if (records[k] != nullptr && records[k][0] == 0) {
          PrefetchCandidate(*names, hashes[k], *lookup.candidates, candidatesView, lookup.from,
                            lookup.to);
        }
      }
      for (RecordNumber i = g; i <= end; ++i) {
        const size_t k = static_cast<size_t>(i - g);
        const uint8_t* record = records[k];
        if (record == nullptr) continue;
        bool clear = false;
        if (record[0] != 0) {
          clear = true;  // not in use: no pass judges it
        } else if (pass == 1 && record[bbs::AliasNameOffset] == 0) {
          clear = true;  // an empty alias
        } else if (pass == 3) {
          clear = multiple.ClearAhead(record, hashes[k], aliases, aliasView,
                                      chunkReads[static_cast<size_t>(c)]);
        } else if (table != nullptr) {
          const StepName name{record + nameOffset, hashes[k]};
          const SearchTable::Answer answer = table->FindNameIn(name, candidatesView, key.data());
          // Pass 1 has nothing to do for an alias the tree holds, pass 2 for
          // one that is no real name, pass 4 for an owner that exists.
          clear = pass == 2 ? answer == SearchTable::Answer::None
                            : answer == SearchTable::Answer::Found;
        }
        ahead[static_cast<size_t>(i)] = clear ? 1 : 0;
      }
    }
  });
  // The guards' marks are read after the last byte judged, not before.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (userView.Torn() || aliasView.Torn()) return {};
  for (int64_t r : chunkReads) reads += r;
  return ahead;
}

// Hands everything on, noting each problem told.
class FoundWatch : public XrefObserver {
 public:
  explicit FoundWatch(XrefObserver& next) : next_(next) {}
  void PassBegins(int pass, int32_t count) override { next_.PassBegins(pass, count); }
  void Progress(int pass, int32_t i, int32_t count) override { next_.Progress(pass, i, count); }
  void Found(const Problem& problem) override {
    found = true;
    next_.Found(problem);
  }
  bool MayRepair(const Problem& problem, std::string& reason) override {
    return next_.MayRepair(problem, reason);
  }
  void PassEnds(int pass) override { next_.PassEnds(pass); }
  bool found = false;

 private:
  XrefObserver& next_;
};

// Record steps served by one lock check of each file (shared_file.h). Nodes lock
// only a file's header, never its records, so a check made some steps earlier
// lets the reads see what checked reads would (a repair's own update reads under
// its lock); a fresh one is taken every kStepsPerProbe steps.
constexpr int32_t kStepsPerProbe = 256;

datafile::FileCheck NotOpen() {
  datafile::FileCheck check;
  check.findings.push_back({datafile::FindingKind::Unreadable, {}, "the file is not open"});
  return check;
}

}  // namespace

datafile::Status BeginCounts(XrefRun& run) {
  XrefState& state = run.State;
  state = XrefState{};
  datafile::Status status = datafile::RecordCount(run.Bbs.Files.UserFile, state.userCount);
  // After a failure the second count is 0 at once, and the failure stays the result.
  static_cast<void>(datafile::RecordCount(run.Bbs.Files.AliasFile, state.aliasCount));
  if (status.IsOk()) status = run.Bbs.Engine.Failure;
  state.overallTotal = 2 * state.userCount + 2 * state.aliasCount;
  return status;
}

datafile::Status RunPass(XrefRun& run, int pass, XrefObserver& observer) {
  if (pass < 1 || pass > 4) return run.Bbs.Engine.Failure;
  XrefState& state = run.State;
  int32_t count = WalksUsers(pass) ? state.userCount : state.aliasCount;
  observer.PassBegins(pass, count);
  // The tables are built from one walk of a tree per pass and dropped with it.
  PassTables tables;
  if (!run.searchEveryRecord && count > 0) {
    auto build = [&](std::optional<SearchTable>& table, datafile::DataFile& file,
                     datafile::CompareFunc compare, int nameOffset, const CheckedTree* checked) {
      // A table that memory cannot hold costs speed, not the run: the pass then
      // searches the tree for each record.
      try {
        table.emplace(file, compare, nameOffset);
        SearchTable::Scan scanned = checked != nullptr && checked->known
                                        ? table->BuildFromCheck(*checked)
                                        : SearchTable::Scan::Changed;
        if (scanned == SearchTable::Scan::Changed) {
          table.emplace(file, compare, nameOffset);
          if (!table->Build()) table.reset();
        } else if (scanned == SearchTable::Scan::No) {
          table.reset();
        }
      } catch (const std::bad_alloc&) {
        table.reset();
      }
    };
    if (pass == 1) {
      build(tables.aliases, run.Bbs.Files.AliasFile, bbs::CompareAliasNames, bbs::AliasNameOffset,
            &run.checked.aliases);
    } else if (pass == 2 || pass == 4) {
      build(tables.users, run.Bbs.Files.UserFile, bbs::CompareUserNames, bbs::RealNameOffset,
            &run.checked.users);
    }
  }
  MultipleAliasCheck multiple;
  if (pass == 3 && count > 0) multiple.Gather(run);
  const int32_t stepsPerProbe = run.searchEveryRecord ? 1 : kStepsPerProbe;
  std::optional<datafile::ReadProbe> userProbe, aliasProbe;
  int32_t probedSteps = 0;
  // The name each pass asks its table for: the user's alias (pass 1), the
  // alias itself (pass 2), the real name (passes 3 and 4). Pass 1 confirms on
  // the alias field, passes 2 and 4 on the real name; pass 3 judges an alias
  // record's status and both names.
  StepLookup lookup;
  // The search table of pass 1, 2 or 4 (none where the pass searches the
  // tree itself); pass 3 asks its gathered table.
  const std::optional<SearchTable>& searched = pass == 1 ? tables.aliases : tables.users;
  const SearchTable* table = pass != 3 && searched ? &*searched : nullptr;
  lookup.table = pass == 3 ? &multiple.Table() : table != nullptr ? &table->Table() : nullptr;
  lookup.nameOffset = pass <= 2 ? bbs::AliasNameOffset : bbs::RealNameOffset;
  lookup.candidates = pass % 2 == 1 ? &run.Bbs.Files.AliasFile : &run.Bbs.Files.UserFile;
  lookup.from = pass == 1 ? bbs::AliasNameOffset : pass == 3 ? 0 : bbs::RealNameOffset;
  lookup.to = pass == 3 ? bbs::MinAliasRecordSize : lookup.from + bbs::NameLength + 1;
  std::vector<uint8_t> ahead;
  int64_t aheadReads = 0;
  if (run.stillFiles && !run.searchEveryRecord && count > 0 && !datafile::Failed(run.Bbs.Engine)) {
    ahead = JudgeAhead(run, pass, count, table, multiple, lookup, aheadReads);
  }
  StepBlock block(WalksUsers(pass) ? run.Bbs.Files.UserFile : run.Bbs.Files.AliasFile, lookup);
  block.Skip(ahead);
  FoundWatch watch(observer);
  // After a fatal condition every transfer fails; nothing more can be judged.
  for (int32_t i = 1; i <= count && !datafile::Failed(run.Bbs.Engine); ++i) {
    if (probedSteps == stepsPerProbe) {
      userProbe.reset();
      aliasProbe.reset();
      probedSteps = 0;
    }
    // One lock check of each file serves the record steps and all their searches.
    if (probedSteps++ == 0) {
      userProbe.emplace(run.Bbs.Files.UserFile);
      aliasProbe.emplace(run.Bbs.Files.AliasFile);
      if (!run.searchEveryRecord) block.Read(i, std::min(count, i + stepsPerProbe - 1));
    } else if (!run.searchEveryRecord && !block.TakenAhead(i) && !block.Holds(i)) {
      block.ReadAgain(i);
    }
    // Taken ahead: the step would search nothing and find nothing.
    if (block.TakenAhead(i)) {
      observer.Progress(pass, i, count);
      continue;
    }
    StepName name;
    name.field = (WalksUsers(pass) ? run.U.Data() : run.A.Data()) + lookup.nameOffset;
    if (run.searchEveryRecord) {
      RecordStep(run, pass, i, count, observer);
      name.hash = NameHash(name.field);
    } else {
      std::memcpy(WalksUsers(pass) ? run.U.Data() : run.A.Data(), block.Record(i),
                  WalksUsers(pass) ? run.Bbs.Files.UserFile.recordSize
                                   : run.Bbs.Files.AliasFile.recordSize);
      name.hash = block.HashOf(i);
      observer.Progress(pass, i, count);
    }
    watch.found = false;
    switch (pass) {
      case 1:
        CheckUserAliasExists(run, i, name, tables, watch);
        break;
      case 2:
        CheckAliasIsRealName(run, i, name, tables, watch);
        break;
      case 3:
        multiple.Check(run, i, run.U, name, watch);
        break;
      default:
        CheckAliasOwnerExists(run, i, name, tables, watch);
        break;
    }
    if (watch.found) block.MarkStale();
  }
  state.pass3Reads += aheadReads;
  userProbe.reset();
  aliasProbe.reset();
  observer.PassEnds(pass);
  return run.Bbs.Engine.Failure;
}

datafile::Status RunPasses(XrefRun& run, XrefObserver& observer) {
  datafile::Status status = BeginCounts(run);
  // Every pass begins and ends for the observer, even after a fault (which
  // each then meets at once); the first fault is the result.
  for (int pass = 1; pass <= 4; ++pass) {
    datafile::Status passed = RunPass(run, pass, observer);
    if (status.IsOk()) status = passed;
  }
  return status;
}

std::vector<datafile::FileCheck> CheckFilesAt(datafile::EngineState& engine, const Text& users,
                                              const Text& aliases,
                                              std::vector<platform::ByteImage>* images) {
  // The passes read tree membership (FileCheck::inTree), not the key order.
  return datafile::CheckTreeFilesAt(
      engine,
      {{users, bbs::CompareUserNames, bbs::MinUserRecordSize, datafile::Order::NotKept},
       {aliases, bbs::CompareAliasNames, bbs::MinAliasRecordSize, datafile::Order::NotKept}},
      images);
}

bool Damaged(const datafile::FileCheck& check) {
  return !check.Clean() && !check.AllocationOnly();
}

std::string DamageLine(const char* name, const datafile::FileCheck& check) {
  std::string line = std::string(name) + ": ";
  if (check.findings.empty()) return line + "cannot be read";
  line += check.findings.front().text;
  size_t more = check.findings.size() - 1;
  if (more > 0 || check.findingsCut) {
    line += " (and " + std::to_string(more) + (check.findingsCut ? "+" : "") + " more)";
  }
  return line;
}

namespace {

CheckedTree TreeOf(const datafile::FileCheck& check) {
  CheckedTree tree;
  tree.known = true;
  tree.nodeCount = check.nodeCount;
  tree.inTree = check.inTree;
  tree.records = static_cast<size_t>(std::max(check.treeRecords, 0));
  return tree;
}

// Judges the open USER.SL2 and ALIAS.SL2 of installation as of one moment (no
// other node half-way through changing either); a file not open is judged so.
// False when a header lock was refused and nothing was read.
bool JudgeBothOpen(bbs::Installation& installation, datafile::FileCheck& users,
                   datafile::FileCheck& aliases) {
  datafile::DataFile& userFile = installation.Files.UserFile;
  datafile::DataFile& aliasFile = installation.Files.AliasFile;
  if (!userFile.isOpen || !aliasFile.isOpen) {
    if (!userFile.isOpen) users = NotOpen();
    if (!aliasFile.isOpen) aliases = NotOpen();
    return true;
  }
  std::vector<datafile::FileCheck> checks;
  if (!datafile::CheckOpenTreeFiles(
          {{&userFile, bbs::CompareUserNames, bbs::MinUserRecordSize, datafile::Order::NotKept},
           {&aliasFile, bbs::CompareAliasNames, bbs::MinAliasRecordSize, datafile::Order::NotKept}},
          checks)) {
    return false;
  }
  users = std::move(checks[0]);
  aliases = std::move(checks[1]);
  return true;
}

}  // namespace

RunCheck CheckFilesForRun(XrefRun& run) {
  datafile::FileCheck users, aliases;
  if (!JudgeBothOpen(run.Bbs, users, aliases)) {
    run.checked = {};
    RunCheck refused;
    refused.lockRefused = true;
    return refused;
  }
  return RunCheckFor(run, std::move(users), std::move(aliases));
}

RunCheck RunCheckFor(XrefRun& run, datafile::FileCheck users, datafile::FileCheck aliases) {
  RunCheck check;
  check.users = std::move(users);
  check.aliases = std::move(aliases);
  if (Damaged(check.users)) check.damage.push_back(DamageLine("USER.SL2", check.users));
  if (Damaged(check.aliases)) check.damage.push_back(DamageLine("ALIAS.SL2", check.aliases));
  // What the passes keep of a check that passed.
  run.checked = {};
  if (check.Passed() && check.users.readable && check.aliases.readable) {
    run.checked.users = TreeOf(check.users);
    run.checked.aliases = TreeOf(check.aliases);
  }
  // The passes read tree membership from run.checked: a key order the check
  // kept is 4 bytes a record that nothing reads any more.
  for (datafile::FileCheck* c : {&check.users, &check.aliases}) {
    std::vector<RecordNumber>().swap(c->inOrder);
  }
  return check;
}

}  // namespace xref
