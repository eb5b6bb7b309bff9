// MemEnv: a whole file system in memory behind the Env interface, for work that
// must leave no file behind (the dry run's copy of the user and alias files) and
// for tests. Files are byte vectors under case-blind names; everything else (the
// clock, variables, the printer, the DOS facts) is the base Env's.
//
// Invariants:
//   1. Nothing reaches the host's file system: every file call is answered here.
//   2. Byte-range locks follow the host's open-file-description rules: a handle
//      and its duplicates share one description and its locks; another
//      description of the same file conflicts (exclusive against any, shared
//      against exclusive); closing the last handle of a description drops them.
//   3. No other process can reach these files, so no transfer ever meets a
//      foreign lock and ForeignLockHeld always answers "none".
//   4. A file put whole (PutFile) is never moved while it grows: what is
//      written past its end is kept apart. ViewMapping shows the bytes put in
//      place (never torn), valid until the file is truncated or replaced or
//      the handle closed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/memory.h"

namespace platform {

class MemEnv : public EnvWrapper {
 public:
  // base answers everything but the files; the caller keeps ownership.
  explicit MemEnv(Env* base);
  ~MemEnv() override;
  MemEnv(const MemEnv&) = delete;
  MemEnv& operator=(const MemEnv&) = delete;

  // Puts a whole file under dosPath, replacing any (the bytes are taken over,
  // so a caller that moves them in keeps no second copy, and are never moved
  // again: the file grows beside them); false when memory ran out.
  [[nodiscard]] bool PutFile(const std::string& dosPath, ByteImage bytes);
  // The whole of the file under dosPath; false when there is none.
  [[nodiscard]] bool GetFile(const std::string& dosPath, std::vector<uint8_t>* bytes) const;

  uint16_t Open(const std::string& dosPath, Access access, Handle* handle) override;
  uint16_t Create(const std::string& dosPath, Handle* handle) override;
  uint16_t Read(Handle handle, void* buffer, uint16_t count, uint16_t* done) override;
  uint16_t Write(Handle handle, const void* buffer, uint16_t count, uint16_t* done) override;
  uint16_t Seek(Handle handle, int32_t position) override;
  uint16_t FileSize(Handle handle, int32_t* size) override;
  uint16_t Close(Handle handle) override;
  uint16_t Duplicate(Handle handle, Handle* duplicate) override;
  uint16_t Commit(Handle handle) override;
  uint16_t Lock(Handle handle, bool unlock, uint32_t offset, uint32_t length) override;
  uint16_t FindFirst(const std::string& dosPath, int32_t* size) override;
  uint16_t Delete(const std::string& dosPath) override;
  FileIdentity IdentityOf(Handle handle) override;
  FileIdentity IdentityOfPath(const std::string& dosPath) override;
  uint16_t CreateNew(const std::string& dosPath, Handle* handle) override;
  uint16_t MakeFolder(const std::string& dosPath) override;
  uint16_t AccessOf(Handle handle, FileAccess* access) override;
  uint16_t SetAccess(Handle handle, const FileAccess& access, bool* ownerKept) override;
  uint16_t RenameNew(const std::string& fromDosPath, const std::string& toDosPath) override;
  uint16_t PositionedRead(Handle handle, void* buffer, int32_t position, uint16_t count,
                          uint16_t* done, bool checkLocks) override;
  uint16_t PositionedWrite(Handle handle, const void* buffer, int32_t position, uint16_t count,
                           uint16_t* done, bool checkLocks) override;
  uint16_t ForeignLockHeld(Handle handle, uint32_t offset, uint32_t length, bool* held) override;
  uint16_t MapForReading(Handle handle) override;
  MappedView ViewMapping(Handle handle) override;
  void DropMappedPages(Handle handle, int64_t offset, int64_t length) override;
  uint16_t OpenAppend(const std::string& dosPath, Handle* handle) override;
  uint16_t RemoveFolder(const std::string& dosPath) override;

 private:
  // A file's bytes in two parts: head, as PutFile handed them over (never
  // moved, so a file held once is never held twice while it grows, and the
  // view shows it in place), and tail, every byte past head's end.
  struct File {
    ByteImage head;
    std::vector<uint8_t> tail;
    uint64_t inode = 0;
    FileAccess access{0600, 0, 0, true};
    size_t Size() const { return head.size() + tail.size(); }
    // count bytes at position, where the file reaches; false when the tail
    // could not grow (no memory).
    void Copy(size_t position, uint8_t* out, size_t count) const;
    [[nodiscard]] bool Store(size_t position, const uint8_t* in, size_t count);
    void Clear() {
      head.clear();
      tail.clear();
    }
  };
  // One open of a file; Duplicate shares it, as the host shares a description.
  struct Description {
    std::shared_ptr<File> file;
    int32_t position = 0;
    Access access = Access::ReadWrite;
    bool append = false;
  };
  struct HeldLock {
    const Description* owner;
    const File* file;
    uint32_t offset, length;
    bool shared;
  };

  uint16_t OpenFile(const std::string& dosPath, Access access, bool create, bool truncate,
                    bool exclusive, bool append, Handle* handle);
  Description* Find(Handle handle);
  uint16_t ReadFrom(Description& d, void* buffer, int32_t position, uint16_t count, uint16_t* done);
  uint16_t WriteTo(Description& d, const void* buffer, int32_t position, uint16_t count,
                   uint16_t* done);

  std::map<std::string, std::shared_ptr<File>> files_;
  std::set<std::string> folders_;
  std::map<Handle, std::shared_ptr<Description>> handles_;
  std::vector<HeldLock> locks_;
  Handle nextHandle_ = 3;
  uint64_t nextInode_ = 1;
};

}  // namespace platform
