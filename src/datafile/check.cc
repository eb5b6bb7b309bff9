// The checker of a tree file over the bytes of the whole file, and the repair of
// lost records and a wrong node count. The bytes are never trusted: every link
// is tested against the record count before it is followed, and each record is
// entered at most once. Reading the bytes for a check: check_files.cc.
#include "datafile/check.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "datafile/byte_order.h"
#include "datafile/file_header.h"
#include "datafile/internal.h"
#include "datafile/report.h"
#include "platform/env.h"
#include "platform/memory.h"
#include "platform/parallel.h"

namespace datafile {

namespace {

// Enough to locate any damage; a wrecked file would otherwise flood the report.
constexpr size_t kMaxFindings = 200;

enum class Owner : uint8_t { None, Tree, Free };

std::string Number(int32_t n) {
  return std::to_string(n);
}

// One record as the tree walk needs it, gathered by one sequential read of the
// image: its two links and, in flags, whether it is marked free and who holds it.
struct Node {
  RecordNumber left = 0;
  RecordNumber right = 0;
};
constexpr uint8_t kOwnerBits = 3;
constexpr uint8_t kMarkedFree = 4;

// In-order neighbours compared this many steps after their records are fetched
// ahead, so that the cache misses of a randomly built tree overlap.
constexpr size_t kPrefetchDistance = 16;
// The records of the order the walk holds: a record is judged against its
// predecessor when kPrefetchDistance more are placed after it.
constexpr size_t kRecent = kPrefetchDistance + 2;
// A tree of at least kSplitFrom records whose order is not kept is first
// walked in pieces side by side: the subtrees under its top kSplitDepth levels.
constexpr int32_t kSplitFrom = 32768;
constexpr int kSplitDepth = 5;

// A finding of the tree walk that is not a comparison, kept until the
// comparisons are made: at is how many records the walk had put in key order
// when it arose, which places it among the out-of-order findings.
struct WalkEvent {
  FindingKind kind;
  RecordNumber from;
  RecordNumber n;
  size_t at;
};

class ImageChecker {
 public:
  ImageChecker(std::span<const uint8_t> image, CompareFunc compare, Order order, FileCheck& check)
      : image_(image), compare_(compare), order_(order), check_(check) {}

  void Run(uint16_t minimumRecordSize) {
    check_.fileSize = static_cast<int32_t>(std::min<size_t>(image_.size(), 0x7FFFFFFF));
    if (check_.fileSize >= kFileHeaderSize) {
      FileHeader header;
      std::copy_n(image_.begin(), kFileHeaderSize, header.bytes.begin());
      check_.recordSize = header.RecordSize();
      check_.firstRecordOffset = header.FirstRecordOffset();
      check_.freeHead = header.FreeHead();
    }
    std::string fault = GeometryFault(check_.fileSize, check_.recordSize, check_.firstRecordOffset,
                                      std::max(minimumRecordSize, kNodeLinksSize));
    if (!fault.empty()) {
      Add(FindingKind::Geometry, {}, fault);
      return;
    }
    check_.readable = true;
    check_.recordCount = (check_.fileSize - check_.firstRecordOffset) / check_.recordSize;
    // What compare reads lies within the first minimumRecordSize bytes.
    keySpan_ = std::max<size_t>(minimumRecordSize, kNodeLinksSize);
    TreeHeader tree;
    std::copy_n(image_.begin() + kTreeHeaderPosition, tree.bytes.size(), tree.bytes.begin());
    check_.root = tree.Root();
    check_.nodeCount = tree.NodeCount();
    Gather();

    if (order_ == Order::Kept || check_.recordCount < kSplitFrom || !WalkSoundTreeSideBySide()) {
      WalkTree();
    }
    platform::LargePageVector<Node>().swap(nodes_);
    if (check_.nodeCount != check_.treeRecords) {
      Add(FindingKind::NodeCount, {},
          "the tree header counts " + Number(check_.nodeCount) + " records, " +
              Number(check_.treeRecords) + " are reachable from the root");
    }
    WalkFreeList();
    CollectOrphans();
    check_.inTree.assign(flags_.size(), false);
    for (size_t n = 1; n < flags_.size(); ++n) {
      if (OwnerOf(static_cast<RecordNumber>(n)) == Owner::Tree) check_.inTree[n] = true;
    }
  }

 private:
  const uint8_t* Record(RecordNumber n) const {
    return image_.data() + check_.firstRecordOffset +
           static_cast<size_t>(n - 1) * check_.recordSize;
  }

  // The links and free marks of every record, front to back: the walk then
  // follows links in memory that stays in the cache, not across the image.
  void Gather() {
    const auto count = static_cast<size_t>(check_.recordCount);
    nodes_.resize(count + 1);
    flags_.assign(count + 1, 0);
    // In runs of records side by side (a file of one run is gathered on this
    // thread): each run writes its own entries.
    constexpr size_t kRun = size_t{1} << 16;
    platform::RunTasks(static_cast<int>((count + kRun - 1) / kRun), [&](int k) {
      const size_t from = 1 + static_cast<size_t>(k) * kRun;
      const size_t to = std::min(count, from + kRun - 1);
      for (size_t n = from; n <= to; ++n) {
        const uint8_t* record = Record(static_cast<RecordNumber>(n));
        nodes_[n] = {LeftLink(record), RightLink(record)};
        if (NodeStatus(record) == kFreeStatus) flags_[n] = kMarkedFree;
      }
    });
  }

  Owner OwnerOf(RecordNumber n) const { return static_cast<Owner>(flags_[n] & kOwnerBits); }

  void Add(FindingKind kind, std::vector<RecordNumber> records, const std::string& text) {
    if (check_.findings.size() >= kMaxFindings) {
      check_.findingsCut = true;
      return;
    }
    std::erase(records, 0);  // 0 stands for a header field, not a record
    check_.findings.push_back({kind, std::move(records), text});
  }

  bool InRange(RecordNumber n) const { return n >= 1 && n <= check_.recordCount; }

  // Results outside 0..2 count as "after", as the tree operations take them.
  uint8_t Compare(RecordNumber key, RecordNumber stored) const {
    uint8_t result = compare_(Record(key), Record(stored));
    return result > 2 ? 2 : result;
  }

  void Prefetch(RecordNumber n) const {
    const uint8_t* record = Record(n);
    for (size_t at = 0; at < keySpan_; at += 64) __builtin_prefetch(record + at);
    __builtin_prefetch(record + keySpan_ - 1);
  }

  // The walk's findings beyond kMaxFindings can only be cut.
  void Note(FindingKind kind, RecordNumber from, RecordNumber n) {
    if (events_.size() <= kMaxFindings) events_.push_back({kind, from, n, placed_});
  }

  // The text of a walk finding, as Claim and the walk word it.
  void AddEvent(const WalkEvent& e) {
    switch (e.kind) {
      case FindingKind::LinkOutside:
        Add(e.kind, {e.from, e.n}, LinkOutsideFault(e.from, e.n, check_.recordCount));
        break;
      case FindingKind::ReachedTwice:
        Add(e.kind, {e.from, e.n},
            LinkSource(e.from) + " links to record " + Number(e.n) +
                ", which is already in the tree");
        break;
      default:
        Add(FindingKind::TreeRecordFree, {e.n},
            "record " + Number(e.n) + " is in the tree but marked free");
        break;
    }
  }

  // Takes record n (reached through a link held by from, 0 for the header) for
  // owner; false, after a finding, when it cannot be followed.
  bool Claim(RecordNumber n, RecordNumber from, Owner owner) {
    if (!InRange(n)) {
      if (owner == Owner::Tree) {
        Note(FindingKind::LinkOutside, from, n);
      } else {
        Add(FindingKind::LinkOutside, {from, n}, LinkOutsideFault(from, n, check_.recordCount));
      }
      return false;
    }
    Owner held = OwnerOf(n);
    if (held == Owner::None) {
      flags_[n] = static_cast<uint8_t>(flags_[n] | static_cast<uint8_t>(owner));
      return true;
    }
    std::string link = LinkSource(from) + " links to record " + Number(n);
    if (owner == Owner::Tree) {
      // The tree is walked before the free list: what it meets twice is its own.
      Note(FindingKind::ReachedTwice, from, n);
    } else if (held == Owner::Free) {
      Add(FindingKind::FreeCycle, {from, n}, link + ", already on the free list: a cycle");
    } else {
      Add(FindingKind::FreeInTree, {n, from},
          "the free list reaches record " + Number(n) + " (from " + LinkSource(from) +
              "), which is in the tree");
    }
    return false;
  }

  // The records a walk puts in key order, each judged against its predecessor
  // kPrefetchDistance records later, its record fetched when it is placed, so
  // that the cache misses of a randomly built tree overlap; only the last
  // kRecent are held. judge(k, n, before) judges n, the k-th record placed
  // (before is its predecessor, 0 for the first); a judge that answers false
  // ends the judgements, and Place or Finish answers false with it. placed
  // counts the records placed.
  template <typename Judge>
  class OrderWindow {
   public:
    OrderWindow(const ImageChecker& checker, size_t& placed, Judge judge)
        : checker_(checker), placed_(placed), judge_(judge) {
      placed_ = 0;
    }
    bool Place(RecordNumber n) {
      checker_.Prefetch(n);
      recent_[placed_ % kRecent] = n;
      ++placed_;
      return placed_ <= kPrefetchDistance || JudgeNext();
    }
    // Judges the records still waiting.
    bool Finish() {
      while (judged_ < placed_) {
        if (!JudgeNext()) return false;
      }
      return true;
    }

   private:
    bool JudgeNext() {
      const size_t k = judged_++;
      return judge_(k, recent_[k % kRecent], k == 0 ? 0 : recent_[(k - 1) % kRecent]);
    }

    const ImageChecker& checker_;
    size_t& placed_;
    Judge judge_;
    std::array<RecordNumber, kRecent> recent_{};
    size_t judged_ = 0;
  };

  // In-order walk with an explicit stack, so a deep or circular tree can neither
  // overflow the call stack nor loop. The walk goes over the gathered links;
  // each record it puts in key order is compared with its in-order predecessor
  // (OrderWindow), and the findings of both are told in the order one walk
  // would meet them. Only the window's records of the order are held, unless
  // the whole list is kept.
  void WalkTree() {
    std::vector<RecordNumber> stack;
    auto descend = [&](RecordNumber n, RecordNumber from) {
      while (n != 0 && Claim(n, from, Owner::Tree)) {
        stack.push_back(n);
        ++check_.treeRecords;
        if ((flags_[n] & kMarkedFree) != 0) Note(FindingKind::TreeRecordFree, 0, n);
        from = n;
        n = nodes_[n].left;
      }
    };
    if (order_ == Order::Kept && check_.nodeCount > 0) {
      check_.inOrder.reserve(std::min(check_.nodeCount, check_.recordCount));
    }
    size_t next = 0;  // the next walk finding to tell
    // Every finding the walk notes while placing records up to the one judged
    // has been noted by then: those before it are told first.
    OrderWindow window(*this, placed_, [&](size_t k, RecordNumber n, RecordNumber before) {
      for (; next < events_.size() && events_[next].at <= k; ++next) AddEvent(events_[next]);
      if (k == 0 || Compare(n, before) == 2) return true;
      if (check_.findings.size() >= kMaxFindings) {
        check_.findingsCut = true;  // a text nobody reads is not made
      } else {
        Add(FindingKind::OutOfOrder, {n, before},
            "record " + Number(n) + " does not sort after record " + Number(before) +
                ", its in-order predecessor");
      }
      return true;
    });
    descend(check_.root, 0);
    while (!stack.empty()) {
      RecordNumber n = stack.back();
      stack.pop_back();
      if (order_ == Order::Kept) check_.inOrder.push_back(n);
      static_cast<void>(window.Place(n));
      descend(nodes_[n].right, n);
    }
    static_cast<void>(window.Finish());
    for (; next < events_.size(); ++next) AddEvent(events_[next]);
    std::vector<WalkEvent>().swap(events_);
  }

  // The walk of a sound tree, split over threads: the records of the top
  // kSplitDepth levels are taken here, the subtrees below them walked side by
  // side, each record compared with its in-order predecessor as WalkTree does,
  // and the pieces' ends compared where they meet. True, with the records
  // claimed and counted, when no link leads outside, no record is reached twice
  // or is marked free and every record sorts after its predecessor: what
  // WalkTree finds for such a tree, which is nothing. Otherwise false, with
  // every claim taken back: WalkTree then finds and tells what is wrong.
  bool WalkSoundTreeSideBySide() {
    std::atomic<bool> unsound{false};
    // Claims n for the tree; false when WalkTree would note something there.
    auto claim = [&](RecordNumber n) {
      if (!InRange(n)) return false;
      const uint8_t before = std::atomic_ref<uint8_t>(flags_[static_cast<size_t>(n)])
                                 .fetch_or(static_cast<uint8_t>(Owner::Tree));
      return (before & (kOwnerBits | kMarkedFree)) == 0;
    };
    // The top levels in key order: a record of them alone, or the root of a
    // subtree walked as one piece.
    struct Piece {
      RecordNumber root = 0;
      bool alone = false;
      RecordNumber first = 0, last = 0;
      int32_t count = 0;
    };
    std::vector<Piece> pieces;
    bool topSound = true;
    auto top = [&](auto& self, RecordNumber n, int depth) -> void {
      if (n == 0 || !topSound) return;
      if (depth == kSplitDepth) {
        pieces.push_back({n, false});
        return;
      }
      if (!claim(n)) {
        topSound = false;
        return;
      }
      self(self, nodes_[static_cast<size_t>(n)].left, depth + 1);
      pieces.push_back({n, true, n, n, 1});
      self(self, nodes_[static_cast<size_t>(n)].right, depth + 1);
    };
    top(top, check_.root, 0);
    if (topSound) {
      platform::RunTasks(static_cast<int>(pieces.size()), [&](int k) {
        Piece& piece = pieces[static_cast<size_t>(k)];
        if (!piece.alone &&
            !WalkPiece(piece.root, claim, unsound, piece.first, piece.last, piece.count)) {
          unsound.store(true, std::memory_order_relaxed);
        }
      });
    }
    bool sound = topSound && !unsound.load();
    int32_t records = 0;
    const Piece* before = nullptr;
    for (size_t k = 0; sound && k < pieces.size(); ++k) {
      records += pieces[k].count;
      if (before != nullptr && Compare(pieces[k].first, before->last) != 2) sound = false;
      before = &pieces[k];
    }
    if (!sound) {
      for (uint8_t& f : flags_) f = static_cast<uint8_t>(f & ~kOwnerBits);
      return false;
    }
    check_.treeRecords = records;
    return true;
  }

  // One piece of WalkSoundTreeSideBySide: the subtree under root walked in key
  // order, every record claimed and compared with its predecessor
  // (OrderWindow, as in WalkTree). False as soon as claim refuses a record, a record
  // does not sort after its predecessor, or another piece was found unsound;
  // otherwise its first and last records in key order and its count.
  template <typename Claim>
  bool WalkPiece(RecordNumber root, Claim& claim, const std::atomic<bool>& unsound,
                 RecordNumber& first, RecordNumber& last, int32_t& count) const {
    std::vector<RecordNumber> stack;
    auto descend = [&](RecordNumber n) {
      for (; n != 0; n = nodes_[static_cast<size_t>(n)].left) {
        if (!claim(n)) return false;
        stack.push_back(n);
      }
      return true;
    };
    size_t placed = 0;
    OrderWindow window(*this, placed, [&](size_t k, RecordNumber n, RecordNumber before) {
      return k == 0 || Compare(n, before) == 2;
    });
    if (!descend(root)) return false;
    while (!stack.empty()) {
      const RecordNumber n = stack.back();
      stack.pop_back();
      if (placed == 0) first = n;
      last = n;
      if (!window.Place(n)) return false;
      if ((placed & 4095) == 0 && unsound.load(std::memory_order_relaxed)) return false;
      if (!descend(nodes_[static_cast<size_t>(n)].right)) return false;
    }
    if (!window.Finish()) return false;
    count = static_cast<int32_t>(placed);
    return true;
  }

  void WalkFreeList() {
    RecordNumber n = check_.freeHead, from = 0;
    while (n != 0 && Claim(n, from, Owner::Free)) {
      ++check_.freeRecords;
      const uint8_t* record = Record(n);
      if (record[0] != kFreeStatus) {
        Add(FindingKind::FreeNotMarked, {n},
            "record " + Number(n) + " is on the free list but not marked free");
      }
      from = n;
      n = GetI32(record + 2);
    }
  }

  // One finding per run of consecutive lost records: a node killed while the
  // file grew leaves 32 at once.
  void CollectOrphans() {
    for (RecordNumber n = 1; n <= check_.recordCount; ++n) {
      if (OwnerOf(n) != Owner::None) continue;
      RecordNumber last = n;
      while (last < check_.recordCount && OwnerOf(last + 1) == Owner::None) ++last;
      std::vector<RecordNumber> run;
      for (RecordNumber k = n; k <= last; ++k) run.push_back(k);
      check_.orphans.insert(check_.orphans.end(), run.begin(), run.end());
      check_.orphanRecords += last - n + 1;
      Add(FindingKind::Orphan, run,
          n == last ? "record " + Number(n) + " is neither in the tree nor on the free list"
                    : "records " + Number(n) + " to " + Number(last) +
                          " are neither in the tree nor on the free list");
      n = last;
    }
  }

  std::span<const uint8_t> image_;
  CompareFunc compare_;
  Order order_;
  FileCheck& check_;
  size_t placed_ = 0;  // records the walk has put in key order
  size_t keySpan_ = kNodeLinksSize;
  // Both read at random by the walk, on large pages where the host has them.
  platform::LargePageVector<Node> nodes_;
  // Per record: the Owner in the low bits, kMarkedFree.
  platform::LargePageVector<uint8_t> flags_;
  std::vector<WalkEvent> events_;
};

}  // namespace

const char* FindingKindName(FindingKind kind) {
  switch (kind) {
    case FindingKind::Unreadable:
      return "unreadable";
    case FindingKind::Geometry:
      return "geometry";
    case FindingKind::LinkOutside:
      return "link-outside";
    case FindingKind::ReachedTwice:
      return "reached-twice";
    case FindingKind::OutOfOrder:
      return "out-of-order";
    case FindingKind::TreeRecordFree:
      return "tree-record-free";
    case FindingKind::NodeCount:
      return "node-count";
    case FindingKind::FreeNotMarked:
      return "free-not-marked";
    case FindingKind::FreeCycle:
      return "free-cycle";
    case FindingKind::FreeInTree:
      return "free-in-tree";
    case FindingKind::Orphan:
      return "orphan";
  }
  return "unknown";  // only a value outside the enumeration, which no finding holds
}

bool FileCheck::AllocationOnly() const {
  if (!readable || findings.empty() || findingsCut) return false;
  return std::all_of(findings.begin(), findings.end(), [](const Finding& f) {
    return f.kind == FindingKind::Orphan || f.kind == FindingKind::NodeCount;
  });
}

std::vector<std::string> FileCheck::Texts() const {
  std::vector<std::string> texts;
  for (const Finding& f : findings) texts.push_back(f.text);
  if (findingsCut) texts.push_back("... further findings not listed");
  return texts;
}

FileCheck CheckTreeImage(std::span<const uint8_t> image, CompareFunc compare,
                         uint16_t minimumRecordSize, Order order) {
  FileCheck check;
  ImageChecker(image, compare, order, check).Run(minimumRecordSize);
  return check;
}

FileCheck UnreadableCheck(const std::string& text, uint16_t code) {
  FileCheck check;
  check.unreadableCode = code;
  check.findings.push_back({FindingKind::Unreadable, {}, text});
  return check;
}

namespace {

// Links orphan n (its bytes in record) into the tree as a leaf under the record
// its key leads to, with both of its own links cleared (anything they reached is
// an orphan too and is judged on its own). False, writing nothing, when the tree
// already holds the key. Requires: the header lock is held and the tree is sound.
bool RelinkAsLeaf(DataFile& file, CompareFunc compare, RecordNumber n,
                  std::vector<uint8_t>& record) {
  std::vector<uint8_t> key = record;
  RecordNumber node = 0, parent = 0;
  Comparison side = Comparison::GoLeft;
  if (!TreeSearch(file, key.data(), compare, node, parent, side).IsOk()) return false;
  if (side == Comparison::Found) return false;
  SetLeftLink(record.data(), 0);
  SetRightLink(record.data(), 0);
  if (!WriteRecord(file, n, record.data()).IsOk()) return false;
  // Only a new root changes the tree header; otherwise it is neither read nor written.
  TreeHeader header;
  if (node == 0 && !ReadTreeHeader(file, header).IsOk()) return false;
  if (!LinkUnderParent(file, node, side, n, header).IsOk()) return false;
  return node != 0 || WriteTreeHeader(file, header).IsOk();
}

}  // namespace

bool SameFindings(const std::vector<Finding>& a, const std::vector<Finding>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].records != b[i].records || a[i].text != b[i].text) {
      return false;
    }
  }
  return true;
}

bool BeginCheckedUpdate(DataFile& file, CompareFunc compare, uint16_t minimumRecordSize,
                        platform::ByteImage& image, FileCheck& found) {
  if (!BeginUpdate(file, 0).IsOk()) return false;
  // A failure here is pending: the image read after it is zeros, and nothing
  // is written.
  static_cast<void>(EnsureResynced(file));
  static_cast<void>(ReadFileImage(file, image));  // inside the bracket held here
  found = CheckTreeImage(image, compare, minimumRecordSize);
  return true;
}

AllocationRepair RepairAllocation(DataFile& file, CompareFunc compare, uint16_t minimumRecordSize,
                                  const FileCheck* earlier) {
  // The check and every write happen under this one hold of the lock.
  if (!BeginUpdate(file, 0).IsOk()) {
    AllocationRepair repair;
    repair.found = UnreadableCheck("another process kept the header locked; not read",
                                   platform::DosLockViolation);
    repair.refusal = "the header lock could not be taken; nothing written";
    return repair;
  }
  // A failure here is pending: the file judged after it reads as zeros, and
  // nothing is written.
  static_cast<void>(EnsureResynced(file));
  AllocationRepair repair =
      MendAllocation(file, compare, JudgeOpenFile(file, compare, minimumRecordSize), earlier);
  // A failed unlock has been reported and changes nothing told.
  static_cast<void>(EndUpdate(file));
  return repair;
}

AllocationRepair MendAllocation(DataFile& file, CompareFunc compare, FileCheck judged,
                                const FileCheck* earlier) {
  AllocationRepair repair;
  repair.found = std::move(judged);
  const FileCheck& found = repair.found;
  if (found.Clean()) return repair;
  if (earlier != nullptr && found.AllocationOnly() &&
      !SameFindings(earlier->findings, found.findings)) {
    repair.inFlight = true;
    return repair;
  }
  if (!found.AllocationOnly()) {
    repair.refusal =
        "the tree or the free list is damaged; nothing written. Restore the file from a backup";
    return repair;
  }
  // An orphan still in use may be a live record that a stopped update cut off
  // the tree (a deletion with two children relinks several records), or the
  // record of an insertion that never got its parent's link. Freeing it could
  // lose a user's only copy; linking it back as a leaf where its key belongs
  // keeps every record whose key the tree lacks. A record marked free, or one
  // whose key the tree already holds (a stale copy), goes onto the free list.
  int32_t reachable = found.treeRecords;
  std::vector<uint8_t> record(file.recordSize);
  for (RecordNumber n : found.orphans) {
    if (!ReadRecord(file, n, record.data()).IsOk()) break;
    if (NodeStatus(record.data()) != kFreeStatus && RelinkAsLeaf(file, compare, n, record)) {
      repair.relinked.push_back(n);
      ++reachable;
    } else if (!Failed(file)) {
      if (FreeRecord(file, n).IsOk()) repair.freed.push_back(n);
    }
    if (Failed(file)) break;
  }
  TreeHeader header;
  if (ReadTreeHeader(file, header).IsOk() && header.NodeCount() != reachable) {
    repair.oldNodeCount = header.NodeCount();
    repair.newNodeCount = reachable;
    header.SetNodeCount(reachable);
    repair.nodeCountSet = WriteTreeHeader(file, header).IsOk();
  }
  // Only the mends that reached the file are told; after a failed transfer the
  // pending failure says the rest.
  repair.written = !repair.relinked.empty() || !repair.freed.empty() || repair.nodeCountSet;
  return repair;
}

}  // namespace datafile
