// Shared read-only mappings of data files and their SIGBUS guard (read_mapping.h
// explains the design). The mapped ranges live in one fixed table so the signal
// handler can search it without allocating or locking.
#include "platform/read_mapping.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

struct Mapping {
  Handle handle = kNoHandle;  // kNoHandle: the slot is free
  uint8_t* base = nullptr;    // nullptr while nothing is mapped (an empty file)
  size_t length = 0;          // bytes mapped
  int64_t size = 0;           // the file size as last learnt through the handle
  volatile sig_atomic_t faulted = 0;
};

// Two data files are mapped in practice; the rest is room for tests and tools.
constexpr int kSlots = 16;

struct MappingTable {
  Mapping slots[kSlots];
  struct sigaction previous {};
  bool guardInstalled = false;
  uintptr_t pageSize = 4096;
};

MappingTable& Table() {
  static MappingTable table;
  return table;
}

// Network file systems do not keep a mapping coherent with other machines'
// writes; their files are read through the handle.
bool IsRemote(long type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs and the like)
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
      return true;
    default:
      return false;
  }
}

void OnBusError(int, siginfo_t* info, void*) {
  int savedErrno = errno;
  MappingTable& table = Table();
  auto* address = static_cast<uint8_t*>(info->si_addr);
  for (Mapping& m : table.slots) {
    if (m.base == nullptr || address < m.base || address >= m.base + m.length) continue;
    auto page = reinterpret_cast<uintptr_t>(address) & ~(table.pageSize - 1);
    void* zero = ::mmap(reinterpret_cast<void*>(page), table.pageSize, PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zero != MAP_FAILED) {
      m.faulted = 1;
      errno = savedErrno;
      return;
    }
    break;
  }
  // Not a read of ours: the fault repeats under the disposition found at start.
  ::sigaction(SIGBUS, &table.previous, nullptr);
  errno = savedErrno;
}

bool InstallGuard() {
  MappingTable& table = Table();
  if (table.guardInstalled) return true;
  table.pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  // SA_NODEFER: the handler returns normally, but a second fault while it runs
  // must not meet a blocked SIGBUS (which the host would turn into a kill).
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGBUS, &action, &table.previous) != 0) return false;
  table.guardInstalled = true;
  return true;
}

Mapping* Find(Handle handle) {
  for (Mapping& m : Table().slots) {
    if (m.handle == handle) return &m;
  }
  return nullptr;
}

void Release(Mapping& m) {
  if (m.base != nullptr) ::munmap(m.base, m.length);
  m.base = nullptr;
  m.length = 0;
  m.size = 0;
  m.faulted = 0;
}

// Learns the file size through the handle and maps the file anew when it
// changed or the old mapping met a page past the end. False when nothing could
// be mapped (the file is empty, gone or refused); reads then use the handle.
bool Refresh(Mapping& m) {
  struct stat st;
  if (::fstat(m.handle, &st) != 0) {
    Release(m);
    return false;
  }
  int64_t size = st.st_size;
  if (m.base != nullptr && !m.faulted && size == m.size) return true;
  if (m.base != nullptr && !m.faulted && size > m.size) {
    // Growth keeps the pages already mapped.
    void* wider = ::mremap(m.base, m.length, static_cast<size_t>(size), MREMAP_MAYMOVE);
    if (wider != MAP_FAILED) {
      m.base = static_cast<uint8_t*>(wider);
      m.length = static_cast<size_t>(size);
      m.size = size;
      return true;
    }
  }
  Release(m);
  if (size <= 0) return false;
  void* base = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, m.handle, 0);
  if (base == MAP_FAILED) return false;
  m.base = static_cast<uint8_t*>(base);
  m.length = static_cast<size_t>(size);
  m.size = size;
  return true;
}

}  // namespace

uint16_t ReadMappings::Map(Handle handle) {
  if (Has(handle)) return DosOk;
  struct stat st;
  if (::fstat(handle, &st) != 0) return DosErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return DosInvalidFunction;
  struct statfs fs;
  if (::fstatfs(handle, &fs) != 0) return DosErrorFromErrno(errno);
  if (IsRemote(fs.f_type)) return DosInvalidFunction;
  Mapping* slot = Find(kNoHandle);
  if (slot == nullptr) return DosTooManyOpenFiles;
  if (!InstallGuard()) return DosInvalidFunction;
  slot->handle = handle;
  Refresh(*slot);  // an empty file is mapped on the first read that finds it longer
  return DosOk;
}

bool ReadMappings::Has(Handle handle) const {
  return handle != kNoHandle && Find(handle) != nullptr;
}

bool ReadMappings::Copy(Handle handle, void* out, int64_t position, uint16_t count) {
  Mapping* m = handle == kNoHandle ? nullptr : Find(handle);
  if (m == nullptr || position < 0) return false;
  int64_t end = position + count;
  // Two rounds: a copy that met a cut file is repeated once on a fresh mapping.
  for (int round = 0; round < 2; ++round) {
    if (end > m->size && !Refresh(*m)) return false;
    if (end > m->size) return false;
    std::memcpy(out, m->base + position, count);
    // The handler's mark must be read after the copy, not before it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!m->faulted) return true;
    Refresh(*m);
  }
  return false;
}

MappedView ReadMappings::View(Handle handle) {
  Mapping* m = handle == kNoHandle ? nullptr : Find(handle);
  if (m == nullptr) return {};
  if (m->faulted && !Refresh(*m)) return {};
  if (m->base == nullptr) return {};
  return {m->base, m->size, &m->faulted};
}

void ReadMappings::Drop(Handle handle, int64_t offset, int64_t length) {
  Mapping* m = handle == kNoHandle ? nullptr : Find(handle);
  if (m == nullptr || m->base == nullptr || offset < 0 || length <= 0) return;
  const auto page = static_cast<int64_t>(Table().pageSize);
  const int64_t from = (offset + page - 1) / page * page;
  const int64_t to =
      std::min<int64_t>(offset + length, static_cast<int64_t>(m->length)) / page * page;
  // Advice only: pages the host cannot drop stay, which costs memory, not data.
  if (to > from) ::madvise(m->base + from, static_cast<size_t>(to - from), MADV_DONTNEED);
}

void ReadMappings::Unmap(Handle handle) {
  if (Mapping* m = handle == kNoHandle ? nullptr : Find(handle)) {
    Release(*m);
    m->handle = kNoHandle;
  }
}

ReadMappings& Mappings() {
  static ReadMappings mappings;
  return mappings;
}

}  // namespace platform
