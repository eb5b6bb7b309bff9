// Integrity checker for tree files: walks the tree and the free list straight
// from the file (no lock, no cache), never trusting a link, and lists every fault
// with the record numbers involved instead of stopping at the first.
#include "datafile/integrity.h"

#include <string>
#include <vector>

#include "datafile/byte_order.h"
#include "datafile/file_header.h"
#include "datafile/internal.h"

namespace datafile {

namespace {

// Enough to locate any damage; a wrecked file would otherwise flood the report.
constexpr size_t kMaxFaults = 200;

enum class Owner : uint8_t { None, Tree, Free };

class Checker {
 public:
  Checker(DataFile& file, CompareFunc compare, IntegrityReport& report)
      : file_(file), compare_(compare), report_(report) {}

  void Run() {
    if (file_.recordSize < kNodeLinksSize) {
      // No link can be read from such a record; there is nothing to walk.
      Fault(RecordSizeFault(file_.recordSize, kNodeLinksSize, "a record's status and links"));
      return;
    }
    report_.recordCount = RecordCount(file_);
    if (Failed(file_)) return;
    owner_.assign(static_cast<size_t>(report_.recordCount) + 1, Owner::None);
    TreeHeader header;
    ReadTreeHeader(file_, header);
    WalkTree(header.Root());
    if (Failed(file_)) return;
    if (header.NodeCount() != report_.treeRecords) {
      Fault("the header counts " + std::to_string(header.NodeCount()) + " tree records, " +
            std::to_string(report_.treeRecords) + " are reachable from the root");
    }
    FileHeader fileHeader;
    ReadFileHeader(file_, fileHeader);
    WalkFreeList(fileHeader.FreeHead());
    if (Failed(file_)) return;
    for (int32_t n = 1; n <= report_.recordCount; ++n) {
      if (owner_[n] == Owner::None) {
        Fault("record " + std::to_string(n) + " is neither in the tree nor on the free list");
      }
    }
  }

 private:
  void Fault(const std::string& text) {
    report_.ok = false;
    if (report_.faults.size() < kMaxFaults) {
      report_.faults.push_back(text);
    } else if (report_.faults.size() == kMaxFaults) {
      report_.faults.push_back("... further faults not listed");
    }
  }

  // Results outside 0..2 count as "after", as the tree operations take them.
  uint8_t Compare(const uint8_t* key, const uint8_t* stored) const {
    uint8_t result = compare_(key, stored);
    return result > 2 ? 2 : result;
  }

  bool InRange(RecordNumber n) const { return n >= 1 && n <= report_.recordCount; }

  std::vector<uint8_t> Read(RecordNumber n) {
    std::vector<uint8_t> record(file_.recordSize);
    ReadAt(file_.file, record.data(), RecordPosition(file_, n), file_.recordSize);
    return record;
  }

  // Takes record n for the tree (from names the record holding the link).
  bool Claim(RecordNumber n, RecordNumber from, Owner owner) {
    if (!InRange(n)) {
      Fault(LinkOutsideFault(from, n, report_.recordCount));
      return false;
    }
    if (owner_[n] != Owner::None) {
      Fault(LinkSource(from) + " links to record " + std::to_string(n) + ", which is already " +
            (owner_[n] == Owner::Tree ? "in the tree" : "on the free list"));
      return false;
    }
    owner_[n] = owner;
    return true;
  }

  // In-order walk with an explicit stack; each record is entered once, so a
  // cycle or a shared subtree is a fault, never a loop. A read that fails leaves
  // its buffer zeroed (ReadAt): the left link of 0 ends the descent, and the
  // outer loop stops on the pending failure.
  void WalkTree(RecordNumber root) {
    struct Frame {
      RecordNumber n;
      std::vector<uint8_t> record;
    };
    std::vector<Frame> stack;
    std::vector<uint8_t> previous;
    RecordNumber previousNumber = 0;
    auto descend = [&](RecordNumber n, RecordNumber from) {
      while (n != 0 && Claim(n, from, Owner::Tree)) {
        stack.push_back({n, Read(n)});
        ++report_.treeRecords;
        if (NodeStatus(stack.back().record.data()) == kFreeStatus) {
          Fault("record " + std::to_string(n) + " is in the tree but marked free");
        }
        from = n;
        n = LeftLink(stack.back().record.data());
      }
    };
    descend(root, 0);
    while (!stack.empty() && !Failed(file_)) {
      Frame frame = std::move(stack.back());
      stack.pop_back();
      if (!previous.empty() && Compare(frame.record.data(), previous.data()) != 2) {
        Fault("record " + std::to_string(frame.n) + " does not sort after record " +
              std::to_string(previousNumber) + ", its in-order predecessor");
      }
      report_.inOrder.push_back(frame.n);
      previous = frame.record;
      previousNumber = frame.n;
      descend(RightLink(frame.record.data()), frame.n);
    }
  }

  // A marker whose read fails is zeroed (ReadAt), and its link of 0 ends the list.
  void WalkFreeList(RecordNumber head) {
    RecordNumber n = head, from = 0;
    while (n != 0 && Claim(n, from, Owner::Free)) {
      ++report_.freeRecords;
      FreeMarker marker;
      ReadAt(file_.file, marker.bytes.data(), RecordPosition(file_, n), kFreeMarkerSize);
      if (marker.bytes[0] != kFreeStatus) {
        Fault("record " + std::to_string(n) + " is on the free list but not marked free");
      }
      from = n;
      n = marker.Next();
    }
  }

  DataFile& file_;
  CompareFunc compare_;
  IntegrityReport& report_;
  std::vector<Owner> owner_;
};

}  // namespace

IntegrityReport CheckTreeFile(DataFile& file, CompareFunc compare, Status* status) {
  StatusScope scope(EngineOf(file), status);
  IntegrityReport report;
  if (RequireOpen(file)) Checker(file, compare, report).Run();
  if (Failed(file)) {
    report.ok = false;
    report.faults.push_back(EngineOf(file).Failure.ToString());
  }
  return report;
}

}  // namespace datafile
