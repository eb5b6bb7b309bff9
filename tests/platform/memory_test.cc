// The buffers of platform/memory.h: every size holds what is written to it,
// large ones asked for on large pages start on one and are marked for them
// exactly where the host accepts the mark (image buffers never are), a host
// that refuses the mark (here a seccomp filter in a child process) still gives
// working memory, and the containers over them keep their contents across
// moves and growth and leave resized bytes as they were.
#include "platform/memory.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace platform {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// The VmFlags of the mapping that holds address, from /proc/self/smaps; empty
// when none does.
std::string VmFlagsAt(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (line.find(':') > line.find(' ') && fields >> std::hex >> start >> dash >> end &&
        dash == '-') {
      inside = start <= at && at < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
  }
  return {};
}

bool MarkedForLargePages(const void* address) {
  return VmFlagsAt(address).find(" hg ") != std::string::npos;
}

// Whether this process's host accepts a mapping's mark for large pages.
bool HostMarksLargePages() {
  void* probe =
      mmap(nullptr, kLargePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const bool marked = madvise(probe, kLargePageSize, MADV_HUGEPAGE) == 0;
  munmap(probe, kLargePageSize);
  return marked;
}

// Writes a pattern over bytes bytes at memory (one byte a small page, and the
// last) and reads it back; true when all of it reads as written.
bool HoldsWhatIsWritten(void* memory, size_t bytes) {
  auto* p = static_cast<uint8_t*>(memory);
  for (size_t at = 0; at < bytes; at += 4096) p[at] = static_cast<uint8_t>(at / 4096 + 1);
  if (bytes > 0) p[bytes - 1] = 0xA5;
  for (size_t at = 0; at + 1 < bytes; at += 4096) {
    if (p[at] != static_cast<uint8_t>(at / 4096 + 1)) return false;
  }
  return bytes == 0 || p[bytes - 1] == 0xA5;
}

TEST(LargeMemoryTest, EverySizeHoldsWhatIsWrittenAndLargeOnesStartOnAMarkedLargePage) {
  const bool hostMarks = HostMarksLargePages();
  for (Pages pages : {Pages::Large, Pages::Small}) {
    for (size_t bytes : {size_t{0}, size_t{1}, size_t{4095}, kMiB, kLargePageSize - 1,
                         kLargePageSize, kLargePageSize + 1, 9 * kMiB + 123}) {
      SCOPED_TRACE(testing::Message() << bytes << (pages == Pages::Large ? " large" : " small"));
      void* memory = AllocateLarge(bytes, pages);
      ASSERT_NE(memory, nullptr);
      EXPECT_TRUE(HoldsWhatIsWritten(memory, bytes));
      if (bytes >= kLargePageSize) {
        const bool large = pages == Pages::Large;
        if (large) {
          EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % kLargePageSize, 0u);
        }
        EXPECT_EQ(MarkedForLargePages(memory), large && hostMarks) << VmFlagsAt(memory);
      }
      FreeLarge(memory, bytes, pages);
    }
  }
}

// A host that refuses the mark: a child whose madvise(MADV_HUGEPAGE) fails
// with EINVAL, as on a kernel without large pages.
TEST(LargeMemoryTest, AHostThatRefusesLargePagesStillGivesWorkingMemory) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    struct sock_filter refuse[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_madvise, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MADV_HUGEPAGE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof refuse / sizeof refuse[0]),
                                 refuse};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(10);
    }
    if (HostMarksLargePages()) _exit(11);  // the refusal is not in force
    const size_t bytes = 8 * kMiB + 5;
    void* memory = AllocateLarge(bytes, Pages::Large);
    if (memory == nullptr) _exit(12);
    if (reinterpret_cast<uintptr_t>(memory) % kLargePageSize != 0) _exit(13);
    if (MarkedForLargePages(memory)) _exit(14);
    if (!HoldsWhatIsWritten(memory, bytes)) _exit(15);
    FreeLarge(memory, bytes, Pages::Large);
    LargePageVector<uint8_t> table(bytes, 7);
    if (table[bytes - 1] != 7) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10 no filter, 11 not refused, 12 no memory, 13 not aligned, 14 marked, 15 lost bytes, "
         "16 container";
}

struct Linked {
  uint32_t left = 0;
  uint32_t right = 0;
};

template <typename Vector>
void KeepsItsContents(size_t count, bool alignedOnceLarge) {
  SCOPED_TRACE(count);
  Vector image(count, 0);
  for (size_t at = 0; at < count; ++at) image[at] = static_cast<uint8_t>(at * 31 + 7);
  const uint8_t* held = image.data();
  Vector moved = std::move(image);
  EXPECT_EQ(moved.data(), held) << "a move takes the buffer over, no copy";
  Vector assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.data(), held);
  Vector copy = assigned;
  EXPECT_NE(copy.data(), assigned.data());
  EXPECT_EQ(copy, assigned);
  // Growth across the size where buffers become mappings of their own.
  copy.resize(count + 5 * kMiB, 0);
  bool kept = true;
  for (size_t at = 0; at < count; ++at)
    kept = kept && copy[at] == static_cast<uint8_t>(at * 31 + 7);
  EXPECT_TRUE(kept);
  EXPECT_EQ(copy.back(), 0);
  if (alignedOnceLarge) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy.data()) % kLargePageSize, 0u);
  }
}

TEST(LargeMemoryTest, VectorsKeepTheirContentsAcrossMovesCopiesAndGrowth) {
  for (size_t count : {size_t{100}, 3 * kMiB + 7}) {
    KeepsItsContents<LargePageVector<uint8_t>>(count, true);
    KeepsItsContents<ByteImage>(count, false);
  }
}

TEST(LargeMemoryTest, ResizeLeavesBytesAsTheyWereAndValuesAreGivenWhereAsked) {
  // A resize within the capacity writes nothing: the read that fills an image
  // is the only pass over it.
  ByteImage image(5 * kMiB, 0xAB);
  image.clear();
  image.resize(5 * kMiB);
  EXPECT_EQ(image.front(), 0xAB);
  EXPECT_EQ(image[image.size() / 2], 0xAB);
  EXPECT_EQ(image.back(), 0xAB);
  // A value given is written; a struct's member initialisers run.
  image.assign(image.size(), 0);
  EXPECT_EQ(image[image.size() / 2], 0);
  LargePageVector<Linked> links(3 * kMiB, Linked{5, 6});
  links.clear();
  links.resize(3 * kMiB);
  EXPECT_EQ(links[links.size() / 2].left, 0u);
  EXPECT_EQ(links.back().right, 0u);
}

}  // namespace
}  // namespace platform
