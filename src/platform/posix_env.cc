// PosixEnv: the real host behind Env. Files are POSIX descriptors opened
// read/write with deny-none sharing; DOS byte-range locks are Linux
// open-file-description locks, and because DOS locks are mandatory every read and
// write first checks its range against the locks of other open file descriptions.
// Positioned reads copy from a shared mapping where one is set up (read_mapping.h).
// Also the printer stream, the clock, the process environment and the DOS facts
// this host reports.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/env.h"
#include "platform/host_paths.h"
#include "platform/parallel.h"
#include "platform/read_mapping.h"

extern char** environ;

namespace platform {

uint16_t DosErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return DosOk;
    case ENOENT:
      return DosFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return DosPathNotFound;
    case EMFILE:
    case ENFILE:
      return DosTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EPIPE:
      return DosAccessDenied;
    case EBADF:
      return DosInvalidHandle;
    case EAGAIN:
    case EDEADLK:
      return DosLockViolation;
    case ENOLCK:
      return DosSharingBufferExceeded;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return DosDiskFull;
    case EEXIST:
      return DosFileExists;
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
      return DosInvalidFunction;
    default:
      return DosAccessDenied;
  }
}

namespace {

// Moves a new descriptor to 3 or above, so a data file can never be mistaken for
// standard input, output or error (which a terminal library writes to).
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// Permission bits of a file a create makes: 0666 less the umask, or, for files
// that will hold user names and must not be readable by others before their
// creator says so, 0600.
constexpr mode_t kOpenMode = 0666;
constexpr mode_t kPrivateMode = 0600;

// The kernel's protected-symlinks rule, applied whatever the host's setting: in a
// sticky folder that everyone may write, a symbolic link is followed only when
// this user owns it or the folder's owner does. Elsewhere links are followed.
bool MayFollow(const std::string& hostPath) {
  struct stat link;
  if (::lstat(hostPath.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return true;
  size_t slash = hostPath.find_last_of('/');
  std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : hostPath.substr(0, slash));
  struct stat dir;
  if (::stat(folder.c_str(), &dir) != 0) return false;
  bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

// Opens a host file (close-on-exec, retried on EINTR) on a descriptor of 3 or above.
uint16_t OpenHostFile(const std::string& hostPath, int flags, int* fd, mode_t mode = kOpenMode) {
  int opened;
  do {
    opened = ::open(hostPath.c_str(), flags | O_CLOEXEC, mode);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return PathError(errno, hostPath);
  opened = AboveStandardStreams(opened);
  if (opened < 0) return DosErrorFromErrno(errno);
  *fd = opened;
  return DosOk;
}

uint32_t ClampSize(off_t size) {
  return size > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(size);
}

enum class Transfer : uint8_t { Reading, Writing };

// A lock this process holds: our own locks must not make our other handles on the
// same file fail (the engine reads through a second handle while it holds one).
struct HeldLock {
  Handle handle;
  FileIdentity file;
  uint32_t offset;
  uint32_t length;
};

class RealEnv : public Env {
 public:
  // The roll-over flag starts clear on the day the program starts.
  RealEnv() : lastFlagDay_(LocalDayNumber()) {}

  uint16_t Open(const std::string& dosPath, Access access, Handle* handle) override {
    return OpenWith(dosPath, access == Access::ReadOnly ? O_RDONLY : O_RDWR, handle);
  }

  uint16_t Create(const std::string& dosPath, Handle* handle) override {
    return OpenWith(dosPath, O_RDWR | O_CREAT | O_TRUNC, handle, kOpenMode, true);
  }

  uint16_t Read(Handle handle, void* buffer, uint16_t count, uint16_t* done) override {
    *done = 0;
    if (uint16_t error = CheckForeignLocks(handle, count, Transfer::Reading)) return error;
    auto* bytes = static_cast<uint8_t*>(buffer);
    return ReadAll(count, done, [&] { return ::read(handle, bytes + *done, count - *done); });
  }

  uint16_t Write(Handle handle, const void* buffer, uint16_t count, uint16_t* done) override {
    *done = 0;
    if (uint16_t error = CheckForeignLocks(handle, count, Transfer::Writing)) return error;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    return WriteAll(count, done, [&] { return ::write(handle, bytes + *done, count - *done); });
  }

  uint16_t Seek(Handle handle, int32_t position) override {
    if (::lseek(handle, position, SEEK_SET) < 0) return DosErrorFromErrno(errno);
    return DosOk;
  }

  uint16_t FileSize(Handle handle, int32_t* size) override {
    struct stat st;
    if (::fstat(handle, &st) != 0) return DosErrorFromErrno(errno);
    *size = static_cast<int32_t>(ClampSize(st.st_size));
    return DosOk;
  }

  uint16_t Close(Handle handle) override {
    ForgetLocksOf(handle);
    Forget(handle);
    // No retry on EINTR: Linux has released the descriptor either way.
    if (::close(handle) != 0 && errno != EINTR) return DosErrorFromErrno(errno);
    return DosOk;
  }

  uint16_t Duplicate(Handle handle, Handle* duplicate) override {
    int fd = ::fcntl(handle, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return DosErrorFromErrno(errno);
    // The copy shares the open file description, and with it the locks.
    std::vector<HeldLock> copies;
    for (const HeldLock& held : locks_) {
      if (held.handle == handle) copies.push_back({fd, held.file, held.offset, held.length});
    }
    locks_.insert(locks_.end(), copies.begin(), copies.end());
    Remember(fd, OpenFlags(handle));
    *duplicate = fd;
    return DosOk;
  }

  uint16_t Commit(Handle handle) override {
    while (::fsync(handle) != 0) {
      if (errno != EINTR) return DosErrorFromErrno(errno);
    }
    return DosOk;
  }

  uint16_t Lock(Handle handle, bool unlock, uint32_t offset, uint32_t length) override {
    if (length == 0) return DosOk;  // an empty range holds nothing
    struct flock fl {};
    // The host grants a write lock only on a descriptor open for writing; a
    // reader takes the shared kind, which conflicts with every writer's lock.
    fl.l_type = unlock ? F_UNLCK : (OpenForReadingOnly(handle) ? F_RDLCK : F_WRLCK);
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    while (::fcntl(handle, F_OFD_SETLK, &fl) != 0) {
      if (errno == EINTR) continue;
      // A conflict comes back as EAGAIN or EACCES; both are a DOS lock violation.
      if (errno == EACCES || errno == EAGAIN) return DosLockViolation;
      return DosErrorFromErrno(errno);
    }
    FileIdentity file = IdentityOf(handle);
    if (unlock) {
      // Our own locks on one file never overlap, so an overlap is this lock,
      // whichever of the handles sharing its description recorded it.
      std::erase_if(locks_, [&](const HeldLock& held) {
        return held.file == file && held.offset < offset + static_cast<uint64_t>(length) &&
               offset < held.offset + static_cast<uint64_t>(held.length);
      });
    } else {
      locks_.push_back({handle, file, offset, length});
    }
    return DosOk;
  }

  uint16_t FindFirst(const std::string& dosPath, int32_t* size) override {
    std::string host;
    uint16_t error = DosOk;
    if (!ResolveDosPath(*this, dosPath, &host, &error)) return error;
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return PathError(errno, host);
    // Attribute mask 21h finds ordinary and read-only files, never folders.
    if (!S_ISREG(st.st_mode)) return DosFileNotFound;
    *size = static_cast<int32_t>(ClampSize(st.st_size));
    return DosOk;
  }

  uint16_t Delete(const std::string& dosPath) override {
    std::string host;
    uint16_t error = DosOk;
    if (!ResolveDosPath(*this, dosPath, &host, &error)) return error;
    if (::unlink(host.c_str()) != 0) return PathError(errno, host);
    return DosOk;
  }

  uint16_t CreateNew(const std::string& dosPath, Handle* handle) override {
    // O_EXCL never follows a symbolic link, not even one to a missing file.
    return OpenWith(dosPath, O_RDWR | O_CREAT | O_EXCL, handle, kPrivateMode);
  }

  uint16_t MakeFolder(const std::string& dosPath) override {
    std::string host;
    uint16_t error = DosOk;
    if (!ResolveDosPath(*this, dosPath, &host, &error)) return error;
    if (::mkdir(host.c_str(), 0700) != 0) return PathError(errno, host);
    return DosOk;
  }

  uint16_t AccessOf(Handle handle, FileAccess* access) override {
    struct stat st;
    if (::fstat(handle, &st) != 0) return DosErrorFromErrno(errno);
    *access = {static_cast<uint32_t>(st.st_mode & 0777), static_cast<uint32_t>(st.st_uid),
               static_cast<uint32_t>(st.st_gid), true};
    return DosOk;
  }

  uint16_t SetAccess(Handle handle, const FileAccess& access, bool* ownerKept) override {
    *ownerKept = false;
    // The owner first: a change of owner may clear set-id bits the mode then restores.
    if (::fchown(handle, access.owner, access.group) == 0) {
      *ownerKept = true;
    } else if (errno != EPERM) {
      return DosErrorFromErrno(errno);
    }
    if (::fchmod(handle, access.mode & 0777) != 0) return DosErrorFromErrno(errno);
    return DosOk;
  }

  uint16_t RenameNew(const std::string& fromDosPath, const std::string& toDosPath) override {
    std::string from, to;
    uint16_t error = DosOk;
    if (!ResolveDosPath(*this, fromDosPath, &from, &error)) return error;
    if (!MapDosPath(*this, toDosPath, &to, &error)) return error;
    SyncPath(from);  // what the renamed folder holds is on disk before its new name
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return RenameError(errno, to);
      // A file system without the flag: a plain rename, which never replaces a
      // folder that holds anything, and a name taken by a file is refused first.
      struct stat st;
      if (::lstat(to.c_str(), &st) == 0) return DosFileExists;
      if (::rename(from.c_str(), to.c_str()) != 0) return RenameError(errno, to);
    }
    size_t slash = to.find_last_of('/');
    SyncPath(slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash)));
    return DosOk;
  }

  FileIdentity IdentityOf(Handle handle) override { return CachedIdentity(handle); }

  FileIdentity IdentityOfPath(const std::string& dosPath) override {
    std::string host;
    uint16_t error = DosOk;
    if (!ResolveDosPath(*this, dosPath, &host, &error)) return {};
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return {};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
  }

  std::string GetVariable(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : std::string();
  }

  uint16_t PrinterWrite(const void* bytes, uint32_t count) override {
    if (printerFd_ < 0) {
      if (uint16_t error = OpenPrinter()) return error;
    }
    const auto* data = static_cast<const uint8_t*>(bytes);
    uint32_t done = 0;
    while (done < count) {
      ssize_t n = ::write(printerFd_, data + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      // A failed stream (a printer command that ended, a device gone) is closed,
      // so the next report opens the printer afresh instead of failing for good.
      if (n <= 0) {
        uint16_t error = n < 0 ? DosErrorFromErrno(errno) : static_cast<uint16_t>(DosDiskFull);
        ClosePrinter();
        return error;
      }
      done += static_cast<uint32_t>(n);
    }
    return DosOk;
  }

  uint32_t BiosTicks(bool* midnight) override {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    ::localtime_r(&now.tv_sec, &local);
    if (midnight != nullptr) {
      int64_t day = DayNumber(local);
      *midnight = day != lastFlagDay_;
      lastFlagDay_ = day;
    }
    // 1193180 / 65536 ticks per second, counted from local midnight.
    uint64_t ms = (static_cast<uint64_t>(local.tm_hour) * 3600 + local.tm_min * 60 +
                   (local.tm_sec > 59 ? 59 : local.tm_sec)) *
                      1000 +
                  static_cast<uint64_t>(now.tv_nsec / 1000000);
    return static_cast<uint32_t>(ms * 1193180 / (65536ull * 1000));
  }

  DosTime GetTime() override {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    ::localtime_r(&now.tv_sec, &local);
    DosTime t;
    t.hour = static_cast<uint8_t>(local.tm_hour);
    t.minute = static_cast<uint8_t>(local.tm_min);
    t.second = static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    t.hundredths = static_cast<uint8_t>(now.tv_nsec / 10000000);
    return t;
  }

  DosDate GetDate() override {
    time_t now = ::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    DosDate d;
    d.year = static_cast<uint16_t>(local.tm_year + 1900);
    d.month = static_cast<uint8_t>(local.tm_mon + 1);
    d.day = static_cast<uint8_t>(local.tm_mday);
    return d;
  }

  // Setting the host clock needs privileges and would disturb every other
  // program; the host moves its own date on at midnight, so the request is only
  // recorded.
  void SetDate(const DosDate& date) override {
    requestedDate_ = date;
    dateRequested_ = true;
  }

  // The waits sleep between their readings themselves (timing.cc); a release
  // only lets another runnable task go first.
  void ReleaseSlice() override { ::sched_yield(); }

  void SleepMilliseconds(uint32_t ms) override {
    struct timespec left {
      static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000
    };
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  uint64_t MonotonicMilliseconds() override {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  }

  DosVersion GetVersion() override { return DosVersion{6, 22}; }
  // Generous figures: the record cache gets its full size.
  uint32_t MaxAvail() override { return 500000; }
  uint32_t MemAvail() override { return 560000; }

  // ---- Beyond Env, for the free functions of env.h.
  bool RequestedDate(DosDate* date) const {
    if (dateRequested_) *date = requestedDate_;
    return dateRequested_;
  }
  void ResetRequestedDate() { dateRequested_ = false; }

  void ClosePrinter() {
    if (printerFd_ >= 0) ::close(printerFd_);
    printerFd_ = -1;
    if (printerChild_ > 0) {
      int status = 0;
      while (::waitpid(printerChild_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    printerChild_ = -1;
  }

 private:
  static int64_t DayNumber(const struct tm& local) {
    return static_cast<int64_t>(local.tm_year) * 400 + local.tm_yday;
  }
  static int64_t LocalDayNumber() {
    time_t now = ::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    return DayNumber(local);
  }

  // guarded: a symbolic link at the name is followed only under MayFollow.
  uint16_t OpenWith(const std::string& dosPath, int flags, Handle* handle, mode_t mode = kOpenMode,
                    bool guarded = false) {
    *handle = kNoHandle;
    std::string host;
    uint16_t error = DosOk;
    if (!ResolveDosPath(*this, dosPath, &host, &error)) return error;
    if (guarded && !MayFollow(host)) return DosAccessDenied;
    uint16_t opened = OpenHostFile(host, flags, handle, mode);
    if (opened == DosOk) Remember(*handle, flags);
    return opened;
  }

  // How handle is open (access mode, appending): kept at open for the handles
  // opened here (a lock or transfer asks no more of the host than itself), asked
  // of the host for others.
  int OpenFlags(Handle handle) const {
    auto known = openFlags_.find(handle);
    if (known != openFlags_.end()) return known->second;
    int flags = ::fcntl(handle, F_GETFL);
    return flags >= 0 ? flags & (O_ACCMODE | O_APPEND) : O_RDWR;
  }
  bool OpenForReadingOnly(Handle handle) const {
    return (OpenFlags(handle) & O_ACCMODE) == O_RDONLY;
  }

  static uint16_t RenameError(int error, const std::string& to) {
    return error == ENOTEMPTY ? uint16_t{DosFileExists} : PathError(error, to);
  }
  // Commits a folder (or file) named by a host path; failures are the caller's
  // next call's to find, so none is reported here.
  static void SyncPath(const std::string& hostPath) {
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    ::close(fd);
  }

  // DOS refuses a transfer that touches a range another process has locked; the
  // host would let it through, so the count bytes the transfer will move are
  // checked first: from the current position, or for a handle that appends from
  // the end of the file, where they land whoever else appended since. The host
  // places the range itself, so the usual case is one lock query and no
  // position query.
  uint16_t CheckForeignLocks(Handle handle, uint16_t count, Transfer transfer) {
    if (count == 0) return DosOk;
    const bool appends = (OpenFlags(handle) & O_APPEND) != 0;
    struct flock fl {};
    fl.l_type = transfer == Transfer::Reading ? F_RDLCK : F_WRLCK;
    fl.l_whence = appends ? SEEK_END : SEEK_CUR;
    fl.l_start = 0;
    fl.l_len = count;
    if (::fcntl(handle, F_OFD_GETLK, &fl) != 0) {
      // Descriptors that cannot carry locks have none to honour.
      return errno == EINVAL ? uint16_t{DosOk} : DosErrorFromErrno(errno);
    }
    if (fl.l_type == F_UNLCK) return DosOk;
    // A lock is in the way; it may be one of ours through another handle, which
    // CheckRange tells by the range's own offsets.
    off_t position = 0;
    if (appends) {
      struct stat st;
      if (::fstat(handle, &st) != 0) return DosErrorFromErrno(errno);
      position = st.st_size;
    } else {
      position = ::lseek(handle, 0, SEEK_CUR);
      if (position < 0) {
        // Not seekable (a pipe or device): nothing to check, the transfer reports.
        return errno == ESPIPE ? uint16_t{DosOk} : DosErrorFromErrno(errno);
      }
    }
    return CheckRange(handle, IdentityOf(handle), position, position + count, transfer, 0);
  }

  // A read meets only exclusive locks (a node's update): a reader's shared lock
  // holds off writers, never other readers. A write meets every lock.
  uint16_t CheckRange(Handle handle, const FileIdentity& file, off_t start, off_t end,
                      Transfer transfer, int depth) {
    if (start >= end) return DosOk;
    struct flock fl {};
    fl.l_type = transfer == Transfer::Reading ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = end - start;
    if (::fcntl(handle, F_OFD_GETLK, &fl) != 0) {
      // Descriptors that cannot carry locks have none to honour.
      return errno == EINVAL ? uint16_t{DosOk} : DosErrorFromErrno(errno);
    }
    if (fl.l_type == F_UNLCK) return DosOk;
    // Only a lock held through another description of ours can be skipped over;
    // the parts of the range on either side of it may still meet another's lock.
    if (fl.l_pid == -1 && depth < 64 && fl.l_len > 0) {
      for (const HeldLock& held : locks_) {
        if (held.file == file && held.offset == fl.l_start && held.length == fl.l_len) {
          off_t lockEnd = fl.l_start + fl.l_len;
          if (uint16_t e = CheckRange(handle, file, start, fl.l_start, transfer, depth + 1)) {
            return e;
          }
          return CheckRange(handle, file, lockEnd, end, transfer, depth + 1);
        }
      }
    }
    return DosLockViolation;
  }

  void ForgetLocksOf(Handle handle) {
    std::erase_if(locks_, [&](const HeldLock& held) { return held.handle == handle; });
  }

  uint16_t OpenPrinter() {
    // A printer command that exits early must not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    std::string target = GetVariable("TARNWICK_LPT1");
    if (!target.empty() && target[0] == '|') return StartPrinterCommand(target.substr(1));
    int flags = O_WRONLY | O_APPEND | O_NOCTTY;
    if (target.empty()) {
      target = "/dev/lp0";  // never created: a missing device is an error
    } else {
      flags |= O_CREAT;
    }
    return OpenHostFile(target, flags, &printerFd_);
  }

  // Runs the operator's printer command through /bin/sh -c with its standard
  // input on a pipe; the child gets the default SIGPIPE action back.
  uint16_t StartPrinterCommand(const std::string& command) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return DosErrorFromErrno(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string shell = "/bin/sh", dashC = "-c", text = command;
    char* argv[] = {shell.data(), dashC.data(), text.data(), nullptr};
    pid_t child = -1;
    int rc = ::posix_spawn(&child, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipeFds[0]);
    if (rc != 0) {
      ::close(pipeFds[1]);
      return DosErrorFromErrno(rc);
    }
    int fd = AboveStandardStreams(pipeFds[1]);
    if (fd < 0) return DosErrorFromErrno(errno);
    printerFd_ = fd;
    printerChild_ = child;
    return DosOk;
  }

  std::vector<HeldLock> locks_;
  int64_t lastFlagDay_ = 0;
  DosDate requestedDate_;
  bool dateRequested_ = false;
  int printerFd_ = -1;
  pid_t printerChild_ = -1;

 public:
  // ---- Positioned transfers, lock probes and read mappings.
  uint16_t PositionedRead(Handle handle, void* buffer, int32_t position, uint16_t count,
                          uint16_t* done, bool checkLocks) override {
    *done = 0;
    if (uint16_t error = CheckPositioned(handle, position, count, checkLocks, Transfer::Reading)) {
      return error;
    }
    if (count == 0) return DosOk;
    if (Mappings().Copy(handle, buffer, position, count)) {
      *done = count;
      return DosOk;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    return ReadAll(count, done, [&] {
      return ::pread(handle, bytes + *done, count - *done, static_cast<off_t>(position) + *done);
    });
  }

  // Pieces of at least 4 MB read side by side, each by pread to its end.
  uint16_t BulkRead(Handle handle, void* buffer, int64_t position, int64_t count,
                    int64_t* done) override {
    *done = 0;
    if (position < 0 || count < 0) return DosInvalidFunction;
    constexpr int64_t kLeastPiece = int64_t{4} << 20;
    const int64_t pieces = std::clamp<int64_t>(count / kLeastPiece, 1, Workers());
    const int64_t piece = (count / pieces + 4095) & ~int64_t{4095};
    struct Piece {
      int64_t read = 0;
      int error = 0;
    };
    std::vector<Piece> got(static_cast<size_t>(pieces));
    auto* bytes = static_cast<uint8_t*>(buffer);
    // The length of piece k: the last one ends at count.
    auto lengthOf = [&](int64_t k) { return std::clamp<int64_t>(count - k * piece, 0, piece); };
    RunTasks(static_cast<int>(pieces), [&](int k) {
      Piece& p = got[static_cast<size_t>(k)];
      const int64_t from = k * piece, length = lengthOf(k);
      while (p.read < length) {
        const ssize_t n =
            ::pread(handle, bytes + from + p.read, static_cast<size_t>(length - p.read),
                    static_cast<off_t>(position + from + p.read));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) p.error = errno;
        if (n <= 0) break;  // an error, or the end of the file
        p.read += n;
      }
    });
    // What was read without a gap; an error counts only where nothing was.
    for (int64_t k = 0; k < pieces; ++k) {
      const Piece& p = got[static_cast<size_t>(k)];
      *done += p.read;
      if (p.error != 0 && *done == 0) return DosErrorFromErrno(p.error);
      if (p.error != 0 || p.read < lengthOf(k)) break;
    }
    return DosOk;
  }

  uint16_t PositionedWrite(Handle handle, const void* buffer, int32_t position, uint16_t count,
                           uint16_t* done, bool checkLocks) override {
    *done = 0;
    if (uint16_t error = CheckPositioned(handle, position, count, checkLocks, Transfer::Writing)) {
      return error;
    }
    if (count == 0) return DosOk;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    return WriteAll(count, done, [&] {
      return ::pwrite(handle, bytes + *done, count - *done, static_cast<off_t>(position) + *done);
    });
  }

  uint16_t ForeignLockHeld(Handle handle, uint32_t offset, uint32_t length, bool* held) override {
    *held = length > 0;
    if (length == 0) return DosOk;
    // The locks that keep a reader out: an update's exclusive ones.
    uint16_t result = CheckRange(handle, IdentityOf(handle), offset,
                                 static_cast<off_t>(offset) + length, Transfer::Reading, 0);
    if (result == DosOk || result == DosLockViolation) {
      *held = result == DosLockViolation;
      return DosOk;
    }
    return result;
  }

  uint16_t MapForReading(Handle handle) override { return Mappings().Map(handle); }
  MappedView ViewMapping(Handle handle) override { return Mappings().View(handle); }
  void DropMappedPages(Handle handle, int64_t offset, int64_t length) override {
    Mappings().Drop(handle, offset, length);
  }

  uint16_t OpenAppend(const std::string& dosPath, Handle* handle) override {
    // Never through a symbolic link: another user could point it at any file.
    return OpenWith(dosPath, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, handle, kPrivateMode);
  }

  uint16_t RemoveFolder(const std::string& dosPath) override {
    std::string host;
    uint16_t error = DosOk;
    if (!ResolveDosPath(*this, dosPath, &host, &error)) return error;
    if (::rmdir(host.c_str()) != 0) return PathError(errno, host);
    return DosOk;
  }

 private:
  // What a positioned transfer checks before it moves any byte: the position,
  // and with checkLocks the range against other processes' locks.
  uint16_t CheckPositioned(Handle handle, int32_t position, uint16_t count, bool checkLocks,
                           Transfer transfer) {
    if (position < 0) return DosInvalidFunction;
    if (!checkLocks || count == 0) return DosOk;
    return CheckRange(handle, IdentityOf(handle), position, static_cast<off_t>(position) + count,
                      transfer, 0);
  }

  // Identity of each handle opened through this Env, taken once at open: the lock
  // checks need it on every transfer. Handles from elsewhere are asked each time.
  FileIdentity CachedIdentity(Handle handle) {
    auto known = identities_.find(handle);
    return known != identities_.end() ? known->second : HostIdentity(handle);
  }
  static FileIdentity HostIdentity(Handle handle) {
    struct stat st;
    if (::fstat(handle, &st) != 0) return {};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
  }
  // Repeats transfer (which moves the bytes from *done on) until count bytes
  // have gone or the file ends; retried on EINTR. An error after some bytes
  // is a short transfer with the real count.
  template <typename Transfer>
  static uint16_t ReadAll(uint16_t count, uint16_t* done, Transfer transfer) {
    while (*done < count) {
      ssize_t n = transfer();
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return *done > 0 ? uint16_t{DosOk} : DosErrorFromErrno(errno);
      if (n == 0) break;  // end of file: a short read with its real count
      *done = static_cast<uint16_t>(*done + n);
    }
    return DosOk;
  }
  template <typename Transfer>
  static uint16_t WriteAll(uint16_t count, uint16_t* done, Transfer transfer) {
    while (*done < count) {
      ssize_t n = transfer();
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // A full disk is a short write under DOS, not an error; the caller
        // turns the short count into its own code.
        if (*done > 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return DosOk;
        return DosErrorFromErrno(errno);
      }
      if (n == 0) break;
      *done = static_cast<uint16_t>(*done + n);
    }
    return DosOk;
  }
  void Remember(Handle handle, int flags) {
    identities_[handle] = HostIdentity(handle);
    openFlags_[handle] = flags & (O_ACCMODE | O_APPEND);
  }
  void Forget(Handle handle) {
    identities_.erase(handle);
    openFlags_.erase(handle);
    Mappings().Unmap(handle);
  }

  std::unordered_map<Handle, FileIdentity> identities_;
  std::unordered_map<Handle, int> openFlags_;
};

RealEnv& Real() {
  static RealEnv* env = new RealEnv();  // lives to the end: exit steps may use it
  return *env;
}

}  // namespace

Env* PosixEnv() {
  return &Real();
}

bool RequestedDate(DosDate* date) {
  return Real().RequestedDate(date);
}
void ResetRequestedDate() {
  Real().ResetRequestedDate();
}
void ClosePrinter() {
  Real().ClosePrinter();
}

}  // namespace platform
