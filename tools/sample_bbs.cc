// The sample-BBS writer: plausible users (upper-case names, locations, phone
// numbers, call dates and counts, access levels, kilobyte counts) and their
// aliases, laid out in memory as the engine's tree insertion in a random order
// lays them out (so the trees have the shape of a real BBS's) and written in
// one go, which takes seconds where millions of insertions would take hours.
// Records the BBS has deleted are then deleted through the engine itself.
#include "sample_bbs.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <set>
#include <string_view>
#include <vector>

#include "bbs/alias_ops.h"
#include "bbs/installation.h"
#include "bbs/user_files.h"
#include "datafile/byte_order.h"
#include "datafile/file_header.h"
#include "datafile/shared_file.h"
#include "datafile/tree.h"
#include "platform/dos.h"

namespace sample {

namespace {

using bbs::AliasRecord;
using bbs::UserRecord;
using datafile::RecordNumber;
using platform::Text;

constexpr uint16_t kUserRecordSize = 240;
constexpr uint16_t kAliasRecordSize = 100;
constexpr int32_t kFirstRecordOffset = 268;

// splitmix64: the same sequence on every host and compiler for a seed.
class Random {
 public:
  explicit Random(uint32_t seed) : state_(0x9E3779B97F4A7C15ull ^ seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. n-1
  int Below(int n) { return n <= 0 ? 0 : static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  int Between(int lo, int hi) { return lo + Below(hi - lo + 1); }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[static_cast<size_t>(Below(static_cast<int>(items.size())))];
  }
  template <typename T>
  void Shuffle(std::vector<T>& items) {
    for (size_t i = items.size(); i > 1; --i) {
      std::swap(items[i - 1], items[static_cast<size_t>(Below(static_cast<int>(i)))]);
    }
  }

 private:
  uint64_t state_;
};

const std::vector<std::string> kFirstNames = {
    "JOHN",    "MARY",     "ROBERT",  "LINDA",  "MICHAEL", "SUSAN",   "DAVID",  "KAREN",
    "JAMES",   "PATRICIA", "WILLIAM", "NANCY",  "RICHARD", "LISA",    "THOMAS", "BETTY",
    "CHARLES", "DONNA",    "JOSEPH",  "SANDRA", "MARK",    "CAROL",   "PAUL",   "RUTH",
    "STEVEN",  "SHARON",   "KEVIN",   "LAURA",  "BRIAN",   "DEBORAH", "GARY",   "HELEN",
    "FRANK",   "JANET",    "SCOTT",   "DIANE",  "ERIC",    "JULIE",   "PETER",  "ANN"};
const std::vector<std::string> kLastNames = {
    "SMITH",    "JOHNSON", "WILLIAMS", "BROWN",    "JONES",  "MILLER",  "DAVIS",    "WILSON",
    "ANDERSON", "TAYLOR",  "THOMAS",   "MOORE",    "MARTIN", "JACKSON", "THOMPSON", "WHITE",
    "HARRIS",   "CLARK",   "LEWIS",    "ROBINSON", "WALKER", "YOUNG",   "ALLEN",    "KING",
    "WRIGHT",   "HILL",    "GREEN",    "ADAMS",    "BAKER",  "NELSON",  "CARTER",   "MITCHELL",
    "ROBERTS",  "TURNER",  "PHILLIPS", "CAMPBELL", "PARKER", "EVANS",   "EDWARDS",  "COLLINS",
    "STEWART",  "MORRIS",  "MURPHY",   "COOK",     "ROGERS", "MORGAN",  "COOPER",   "PETERSON",
    "REED",     "BAILEY"};
// Words of aliases, none of them a first or last name above.
const std::vector<std::string> kAliasWords = {
    "NIGHT",   "SHADOW", "IRON",  "SILVER", "DARK",   "CYBER",  "NEON",   "STORM",
    "FROST",   "BLAZE",  "GHOST", "RAVEN",  "VIPER",  "ZERO",   "PIXEL",  "DRAGON",
    "WOLF",    "HAWK",   "BYTE",  "MODEM",  "PHREAK", "ROGUE",  "NOMAD",  "ORACLE",
    "PHOENIX", "COBRA",  "TITAN", "ECHO",   "LASER",  "MATRIX", "KNIGHT", "WIZARD"};
const std::vector<std::string> kCities = {
    "SPRINGFIELD, IL", "PORTLAND, OR", "AUSTIN, TX", "BOSTON, MA", "DENVER, CO",
    "TAMPA, FL",       "FRESNO, CA",   "OMAHA, NE",  "TOLEDO, OH", "RALEIGH, NC",
    "TUCSON, AZ",      "BOISE, ID",    "DULUTH, MN", "MOBILE, AL", "TOPEKA, KS"};
const std::vector<std::string> kAreaCodes = {"217", "503", "512", "617", "303",
                                             "813", "559", "402", "419", "919"};
const std::vector<std::string> kSystems = {"IBM PC",    "IBM PC/AT", "386 CLONE", "486DX",
                                           "AMIGA 500", "ATARI ST",  "MACINTOSH", "COMMODORE 64"};
const std::vector<int16_t> kAccessLevels = {10, 20, 30, 50, 100, 200, 255};

struct SampleUser {
  std::string realName;
  std::string aliasName;
  uint8_t status = 0;
  bool freed = false;
};

struct SampleAlias {
  std::string realName;
  std::string aliasName;
  bool bypassCheck = false;  // inserted past AddAlias's real-name refusal
  bool freed = false;
};

std::string DosPath(const std::string& dir, const char* name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return path + name;
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  platform::Env& host = *platform::PosixEnv();
  platform::Handle handle = platform::kNoHandle;
  if (platform::DosCreate(host, Text(path), &handle) != platform::DosOk) return false;
  bool ok = true;
  size_t at = 0;
  while (ok && at < bytes.size()) {
    uint16_t count = static_cast<uint16_t>(std::min<size_t>(bytes.size() - at, 32768));
    uint16_t done = 0;
    ok = platform::DosWrite(host, handle, bytes.data() + at, count, &done) == platform::DosOk &&
         done == count;
    at += count;
  }
  platform::DosClose(host, handle);
  return ok;
}

std::vector<uint8_t> ConfigBytes() {
  std::vector<uint8_t> b(bbs::ConfigSize, 0);
  datafile::PutU16(&b[57], 1);    // NodeNumber
  datafile::PutU16(&b[59], 1);    // NodeCount
  datafile::PutU16(&b[61], 200);  // Version
  b[155] = 0;                     // DataPath: the current folder
  b[811] = 0;                     // DateFormat: month-day-year
  b[816] = 1;                     // wait method: DOS clock
  return b;
}

// A tree file with records inserted into an empty file in the given order, as
// the engine's insertion leaves it: the k-th record inserted is record k (an
// empty file's free list hands out its appended records in ascending order, 32
// appended whenever the list runs dry, so it is never left empty), each linked
// under the last record its search met; the records still free follow, each
// linked to the next, the last to none. A key met again is not inserted.
// The tree that insertions in some order build is the one that lists the keys
// in sorted order and holds every record above the records inserted after it:
// a search meets, of the records there before it, its nearest neighbours in
// key order, and links it under the later of the two. So the records are kept
// in the order inserted, and Finish sorts their keys once and links them in one
// pass over that order, with the right-hand spine of the tree so far on a
// stack, instead of searching from the root for each record (at two million
// records, some thirty random reads each).
class TreeFileImage {
 public:
  TreeFileImage(uint16_t recordSize, datafile::NameField key)
      : size_(recordSize), key_(key), bytes_(kFirstRecordOffset, 0) {}

  // Room for records and the free ones Finish adds after them, so that the
  // bytes never move.
  void Reserve(size_t records) {
    const size_t extension = datafile::RecordsPerExtension;
    bytes_.reserve(kFirstRecordOffset + (records / extension + 1) * extension * size_);
  }

  void Insert(const uint8_t* record) {
    bytes_.insert(bytes_.end(), record, record + size_);
    uint8_t* stored = Record(++count_);
    datafile::SetLeftLink(stored, 0);
    datafile::SetRightLink(stored, 0);
  }

  // The whole file: headers, the records in the tree, the free ones after them.
  std::vector<uint8_t> Finish() {
    Link();
    const RecordNumber records =
        count_ == 0 ? 0
                    : (count_ / datafile::RecordsPerExtension + 1) * datafile::RecordsPerExtension;
    bytes_.resize(kFirstRecordOffset + static_cast<size_t>(records) * size_, 0);
    for (RecordNumber n = count_ + 1; n <= records; ++n) {
      uint8_t* free = Record(n);
      free[0] = datafile::kFreeStatus;
      datafile::PutI32(free + 2, n < records ? n + 1 : 0);
    }
    datafile::FileHeader header;
    header.SetRecordSize(size_);
    header.SetFirstRecordOffset(kFirstRecordOffset);
    header.SetFreeHead(count_ < records ? count_ + 1 : 0);
    datafile::TreeHeader tree;
    tree.SetRoot(root_);
    tree.SetNodeCount(count_);
    std::copy(header.bytes.begin(), header.bytes.end(), bytes_.begin());
    std::copy(tree.bytes.begin(), tree.bytes.end(), bytes_.begin() + datafile::kTreeHeaderPosition);
    return std::move(bytes_);
  }

 private:
  uint8_t* Record(RecordNumber n) {
    return bytes_.data() + kFirstRecordOffset + static_cast<size_t>(n - 1) * size_;
  }

  // A record's key field, where a comparison of name fields at offset 0 reads
  // it, and the record's number in the order inserted.
  struct Key {
    std::array<uint8_t, bbs::NameLength + 1> field;
    RecordNumber n;
  };

  // Drops the records whose key an earlier one holds (those after them move
  // up, in order), and links the rest as inserting them in order would.
  void Link() {
    std::vector<Key> keys(static_cast<size_t>(count_));
    for (RecordNumber n = 1; n <= count_; ++n) {
      Key& k = keys[static_cast<size_t>(n - 1)];
      std::copy_n(Record(n) + key_.offset, k.field.size(), k.field.begin());
      k.n = n;
    }
    const datafile::NameField field{0, key_.maxLength};
    auto compare = [&](const Key& a, const Key& b) {
      return datafile::CompareNameFields(a.field.data(), b.field.data(), field);
    };
    // Equal keys in the order inserted, so the first of each is the one kept.
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
      const uint8_t c = compare(a, b);
      return c == 1 ? a.n < b.n : c == 0;
    });
    // By record: its number once the dropped ones are gone, 0 when dropped.
    std::vector<RecordNumber> renumbered(static_cast<size_t>(count_) + 1, 0);
    size_t kept = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (kept > 0 && compare(keys[kept - 1], keys[i]) == 1) continue;
      renumbered[static_cast<size_t>(keys[i].n)] = keys[i].n;
      keys[kept++] = keys[i];
    }
    keys.resize(kept);
    if (kept < static_cast<size_t>(count_)) {
      RecordNumber to = 0;
      for (RecordNumber n = 1; n <= count_; ++n) {
        RecordNumber& number = renumbered[static_cast<size_t>(n)];
        if (number == 0) continue;
        number = ++to;
        if (to != n) std::copy_n(Record(n), size_, Record(to));
      }
      for (Key& k : keys) k.n = renumbered[static_cast<size_t>(k.n)];
      count_ = to;
      bytes_.resize(kFirstRecordOffset + static_cast<size_t>(count_) * size_);
    }
    // In key order: the records still on the stack form the right-hand spine,
    // each inserted before the one above it. Those inserted after the new
    // record come off; the last of them, with everything under it, is its
    // left subtree, and it becomes the right child of the one below.
    std::vector<RecordNumber> spine;
    for (const Key& k : keys) {
      RecordNumber below = 0;
      while (!spine.empty() && spine.back() > k.n) {
        below = spine.back();
        spine.pop_back();
      }
      datafile::SetLeftLink(Record(k.n), below);
      if (!spine.empty()) datafile::SetRightLink(Record(spine.back()), k.n);
      spine.push_back(k.n);
    }
    root_ = spine.empty() ? 0 : spine.front();
  }

  uint16_t size_;
  datafile::NameField key_;
  std::vector<uint8_t> bytes_;
  RecordNumber root_ = 0;
  RecordNumber count_ = 0;
};

// A set of names of at most NameLength characters: open addressing with
// linear probing, at most half full; a slot holds the hash's high half and the
// name's place in one array of them (a length byte and the characters), so a
// lookup reads one slot and one name where a set of strings follows a list of
// nodes, each on the heap.
class NameSet {
 public:
  void Reserve(size_t count) {
    names_.reserve(count * kStride);
    if (count * 2 > slots_.size()) Rehash(count * 2);
  }

  // True when name was not in the set and now is.
  bool Insert(std::string_view name) {
    if ((count_ + 1) * 2 > slots_.size()) Rehash(std::max<size_t>(64, slots_.size() * 2));
    const uint64_t hash = std::hash<std::string_view>{}(name);
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const uint64_t slot = slots_[at];
      if (slot == 0) {
        slots_[at] = (hash & kTagMask) | (count_ + 1);
        const size_t from = names_.size();
        names_.resize(from + kStride, 0);
        names_[from] = static_cast<char>(name.size());
        std::copy(name.begin(), name.end(), names_.begin() + static_cast<ptrdiff_t>(from) + 1);
        ++count_;
        return true;
      }
      if ((slot & kTagMask) == (hash & kTagMask) && Name(slot & ~kTagMask) == name) return false;
    }
  }

 private:
  static constexpr size_t kStride = bbs::NameLength + 1;
  static constexpr uint64_t kTagMask = 0xFFFFFFFF00000000ull;

  // The name of place k (1 and up).
  std::string_view Name(uint64_t k) const {
    const char* at = names_.data() + (k - 1) * kStride;
    return {at + 1, static_cast<size_t>(static_cast<uint8_t>(at[0]))};
  }

  // At least slots places, a power of two, every name placed again.
  void Rehash(size_t slots) {
    size_t size = 64;
    while (size < slots) size *= 2;
    slots_.assign(size, 0);
    const size_t mask = size - 1;
    for (uint64_t k = 1; k <= count_; ++k) {
      const uint64_t hash = std::hash<std::string_view>{}(Name(k));
      size_t at = hash & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = (hash & kTagMask) | k;
    }
  }

  std::vector<uint64_t> slots_;
  std::vector<char> names_;
  uint64_t count_ = 0;
};

// The names handed out so far, and how many of each kind, so that an attempt
// whose kind is used up (certain to meet a taken name) only draws its random
// numbers: the sequence, and with it every file, stays what trying the name
// would give, but millions of names take seconds instead of minutes.
struct TakenNames {
  NameSet names;
  int64_t kind[2] = {0, 0};
};

// Real names: "FIRST LAST" in the first 3 attempts, "FIRST I. LAST" up to the
// 20th, then such a name cut to 18 characters with a number.
std::string NewRealName(Random& random, TakenNames& taken) {
  const int64_t space[2] = {static_cast<int64_t>(kFirstNames.size() * kLastNames.size()),
                            static_cast<int64_t>(kFirstNames.size() * 26 * kLastNames.size())};
  for (int attempt = 0;; ++attempt) {
    const int kind = attempt < 3 ? 0 : (attempt < 20 ? 1 : -1);
    if (kind >= 0 && taken.kind[kind] == space[kind]) {
      random.Next();                 // the first name,
      if (kind == 1) random.Next();  // the initial
      random.Next();                 // and the last name
      continue;
    }
    std::string name = random.Pick(kFirstNames);
    if (attempt >= 3) name += std::string(" ") + static_cast<char>('A' + random.Below(26)) + ".";
    name += ' ';
    name += random.Pick(kLastNames);
    if (attempt >= 20) {
      name.resize(name.size() < 18 ? name.size() : 18);
      name += ' ';
      name += std::to_string(random.Below(100000));
    }
    if (name.size() <= 25 && taken.names.Insert(name)) {
      if (kind >= 0) ++taken.kind[kind];
      return name;
    }
  }
}

// Aliases: one or two words, often a number below 1,000; from the 20th attempt
// numbers below 10,000,000 (those below 1,000 are the short kind's names).
std::string NewAlias(Random& random, TakenNames& taken) {
  const int64_t words = static_cast<int64_t>(kAliasWords.size());
  const int64_t space[2] = {words + words * words, (words + words * words) * 1000};
  for (int attempt = 0;; ++attempt) {
    const int first = random.Below(static_cast<int>(words));
    const int second = random.Below(3) != 0 ? random.Below(static_cast<int>(words)) : -1;
    const bool numbered = attempt >= 3 || random.Below(4) == 0;
    const int number = numbered ? random.Below(attempt >= 20 ? 10000000 : 1000) : -1;
    const int kind = !numbered ? 0 : (number < 1000 ? 1 : -1);
    // The short numbers count as used up at 95%: the last of a million names
    // would take millions of attempts to find (only files of more than a
    // million aliases get there).
    const int64_t usedUp = kind == 1 ? space[1] / 100 * 95 : space[0];
    if (kind >= 0 && taken.kind[kind] >= usedUp) continue;
    std::string name = kAliasWords[static_cast<size_t>(first)];
    if (second >= 0) name += ' ' + kAliasWords[static_cast<size_t>(second)];
    if (numbered) name += ' ' + std::to_string(number);
    if (name.size() <= 25 && taken.names.Insert(name)) {
      if (kind >= 0) ++taken.kind[kind];
      return name;
    }
  }
}

UserRecord MakeUser(Random& random, const SampleUser& layout) {
  UserRecord r;
  r.SetStatus(layout.status);
  r.SetRealName(Text(layout.realName));
  r.SetAliasName(Text(layout.aliasName));
  uint8_t firstYear = static_cast<uint8_t>(random.Between(88, 95));
  bbs::PackedDate first{firstYear, static_cast<uint8_t>(random.Between(1, 12)),
                        static_cast<uint8_t>(random.Between(1, 28))};
  bbs::PackedDate last{static_cast<uint8_t>(random.Between(firstYear, 96)),
                       static_cast<uint8_t>(random.Between(1, 12)),
                       static_cast<uint8_t>(random.Between(1, 28))};
  r.SetFirstCallDate(first);
  r.SetLastCallDate(last);
  r.SetTotalCalls(random.Between(1, 2500));
  r.SetLocation(Text(random.Pick(kCities)));
  r.SetSystemType(Text(random.Pick(kSystems)));
  std::string phone = random.Pick(kAreaCodes) + "-555-" + std::to_string(1000 + random.Below(9000));
  r.SetPhoneNumber(Text(phone));
  r.SetAccessLevel1(random.Pick(kAccessLevels));
  r.SetAccessLevel2(random.Pick(kAccessLevels));
  r.SetUploadedKb(random.Between(0, 6000));
  r.SetDownloadedKb(random.Between(0, 25000));
  return r;
}

AliasRecord MakeAlias(const SampleAlias& layout) {
  AliasRecord r;  // all bytes zero, status 0 included
  r.SetRealName(Text(layout.realName));
  r.SetAliasName(Text(layout.aliasName));
  return r;
}

// Decides every user and alias record, faults included.
void PlanSample(Random& random, int users, int aliases, bool withFaults,
                std::vector<SampleUser>& userPlan, std::vector<SampleAlias>& aliasPlan,
                PlantedFaults& faults) {
  TakenNames realNames, aliasNames;
  realNames.names.Reserve(static_cast<size_t>(users) + 64);
  aliasNames.names.Reserve(static_cast<size_t>(std::max(aliases, 0)) + 64);
  userPlan.clear();
  aliasPlan.clear();
  for (int i = 0; i < users; ++i) userPlan.push_back({NewRealName(random, realNames), "", 0});
  // A few of each kind, as long as the users leave room for them.
  int k = !withFaults ? 0 : (users >= 20 ? 2 : (users >= 8 ? 1 : 0));
  int faultUsers = 5 * k;
  int consistent = std::clamp(aliases, 0, users - faultUsers);
  int next = 0;
  // Real names to misuse as aliases: each taken from a different user outside the
  // fault roles, so that no two planted faults meet in one name.
  std::set<int> targets;
  auto target = [&]() {
    for (;;) {
      int v = faultUsers + random.Below(users - faultUsers);
      if (targets.insert(v).second) return v;
    }
  };
  for (int i = 0; i < k; ++i) {
    SampleUser& u = userPlan[next++];
    u.aliasName = NewAlias(random, aliasNames);
    ++faults.aliasWithoutRecord;
  }
  for (int i = 0; i < k; ++i) {
    int u = next++;
    userPlan[u].aliasName = userPlan[target()].realName;
    ++faults.aliasIsOtherRealName;
  }
  for (int i = 0; i < k; ++i) {
    int u = next++;
    std::string alias = userPlan[target()].realName;
    userPlan[u].aliasName = alias;
    aliasPlan.push_back({userPlan[u].realName, alias, true, false});
    ++faults.aliasRecordIsRealName;
  }
  for (int i = 0; i < k; ++i) {
    SampleUser& u = userPlan[next++];
    u.aliasName = NewAlias(random, aliasNames);
    aliasPlan.push_back({u.realName, u.aliasName, false, false});
    aliasPlan.push_back({u.realName, NewAlias(random, aliasNames), false, false});
    ++faults.userWithTwoAliasRecords;
  }
  for (int i = 0; i < k; ++i) {
    SampleUser& u = userPlan[next++];
    u.status = static_cast<uint8_t>(1 + i);
    u.aliasName = NewAlias(random, aliasNames);
    aliasPlan.push_back({u.realName, u.aliasName, false, false});
    ++faults.userStatusNotZero;
  }
  for (int i = 0; i < consistent; ++i) {
    SampleUser& u = userPlan[next++];
    u.aliasName = NewAlias(random, aliasNames);
    aliasPlan.push_back({u.realName, u.aliasName, false, false});
  }
  for (int i = 0; i < k; ++i) {
    // The owner's name is reserved so that no user of the file carries it.
    aliasPlan.push_back(
        {NewRealName(random, realNames), NewAlias(random, aliasNames), false, false});
    ++faults.aliasOwnerMissing;
  }
  for (int i = 0; i < k; ++i) {
    SampleUser gone{NewRealName(random, realNames), NewAlias(random, aliasNames), 0, true};
    userPlan.push_back(gone);
    ++faults.freedUsers;
    aliasPlan.push_back({gone.realName, gone.aliasName, false, true});
    ++faults.freedAliases;
  }
}

}  // namespace

bool WriteSampleBbs(const std::string& dir, int users, int aliases, uint32_t seed, bool withFaults,
                    SampleResult* result) {
  users = std::max(users, 0);
  Random random(seed);
  std::vector<SampleUser> userPlan;
  std::vector<SampleAlias> aliasPlan;
  SampleResult outcome;
  PlanSample(random, users, aliases, withFaults, userPlan, aliasPlan, outcome.faults);

  // Users in random order, so the tree is as unbalanced as a real one; aliases
  // the same way (none of them is a user's real name unless planted as one, so
  // each one AddAlias would take is taken).
  std::vector<size_t> order(userPlan.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  random.Shuffle(order);
  TreeFileImage userImage(kUserRecordSize, bbs::UserKey);
  userImage.Reserve(order.size());
  for (size_t i : order) userImage.Insert(MakeUser(random, userPlan[i]).Data());
  std::vector<size_t> aliasOrder(aliasPlan.size());
  for (size_t i = 0; i < aliasOrder.size(); ++i) aliasOrder[i] = i;
  random.Shuffle(aliasOrder);
  TreeFileImage aliasImage(kAliasRecordSize, bbs::AliasKey);
  aliasImage.Reserve(aliasOrder.size());
  for (size_t i : aliasOrder) aliasImage.Insert(MakeAlias(aliasPlan[i]).Data());

  const std::string userPath = DosPath(dir, "USER.SL2");
  const std::string aliasPath = DosPath(dir, "ALIAS.SL2");
  std::vector<uint8_t> nodes((1 + 1) * bbs::NodeRecordSize, 0);
  if (!WriteWholeFile(DosPath(dir, "CONFIG.SL2"), ConfigBytes()) ||
      !WriteWholeFile(DosPath(dir, "NODES.SL2"), nodes) ||
      !WriteWholeFile(userPath, userImage.Finish()) ||
      !WriteWholeFile(aliasPath, aliasImage.Finish())) {
    return false;
  }
  // An installation of its own, whose messages go to standard error; a failure
  // pending on it at the end is a sample not written.
  datafile::StreamReporter reporter(std::cerr);
  bbs::Installation installation(*platform::PosixEnv(), reporter);
  datafile::DataFile& userFile = installation.Files.UserFile;
  datafile::DataFile& aliasFile = installation.Files.AliasFile;
  if (!datafile::OpenDataFile(installation.Engine, userFile, Text(userPath)).IsOk()) return false;
  if (!datafile::OpenDataFile(installation.Engine, aliasFile, Text(aliasPath)).IsOk()) {
    datafile::CloseDataFile(userFile);
    return false;
  }

  // Records deleted the way the BBS deletes them: out of the tree, onto the free
  // list, the names left readable.
  for (const SampleUser& u : userPlan) {
    if (!u.freed) continue;
    UserRecord found;
    RecordNumber n = 0;
    if (bbs::FindUser(installation, Text(u.realName), found, n).IsOk() && n != 0 &&
        datafile::TreeDelete(userFile, found.Data(), bbs::CompareUserNames) ==
            datafile::DeleteOutcome::Deleted) {
      // A failure stays pending and makes the sample one not written.
      static_cast<void>(datafile::FreeRecord(userFile, n));
    }
  }
  for (const SampleAlias& a : aliasPlan) {
    // An alias the plan could not add has nothing to delete.
    if (a.freed) static_cast<void>(bbs::DeleteAlias(installation, Text(a.aliasName)));
  }
  // A failed read stays pending and makes the sample one not written.
  datafile::TreeHeader header;
  static_cast<void>(datafile::ReadTreeHeader(userFile, header));
  outcome.users = header.NodeCount();
  static_cast<void>(datafile::ReadTreeHeader(aliasFile, header));
  outcome.aliases = header.NodeCount();
  datafile::CloseDataFile(aliasFile);
  datafile::CloseDataFile(userFile);
  if (datafile::Failed(installation.Engine)) return false;
  if (result != nullptr) *result = outcome;
  return true;
}

}  // namespace sample
