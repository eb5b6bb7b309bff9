// The DOS-shaped calls of dos.h over the Env passed in, the DOS facts among them:
// the version and the heap figures that size the record cache.
#include "platform/dos.h"

namespace platform {

// Turns the Text paths of its callers into strings and hands each call to the Env given, returning
// what that Env returns, so these functions keep no state and the rules on order and locks are the
// Env's own. A caller tests the 16-bit code against 0 and can pass a failing one to DosErrorName
// for a message. Open, create and duplicate calls yield the handle that the other file calls take
// until DosClose.
const char* DosErrorName(uint16_t code) {
  switch (code) {
    case DosOk:
      return "no error";
    // Also the text for a negative position, which the positioned transfers refuse with this code.
    case DosInvalidFunction:
      return "not supported here";
    case DosFileNotFound:
      return "no such file";
    case DosPathNotFound:
      return "no such folder, or a name that is a symbolic link";
    case DosTooManyOpenFiles:
      return "too many open files";
    case DosAccessDenied:
      return "permission denied";
    case DosInvalidHandle:
      return "invalid handle";
    case DosLockViolation:
      return "locked by another process";
    case DosSharingBufferExceeded:
      return "out of locks";
    // A full disk on DosWriteAt comes back as 0 with *done below count, so testing the code alone
    // misses it.
    case DosDiskFull:
      return "disk full";
    case DosFileExists:
      return "the name is taken";
    // The parameter is a plain uint16_t, so values outside DosError can arrive and still need a
    // text.
    default:
      return "input/output error";
  }
}

uint16_t DosOpen(Env& env, const Text& path, Handle* handle, Access access) {
  return env.Open(path.Str(), access, handle);
}
uint16_t DosCreate(Env& env, const Text& path, Handle* handle) {
  return env.Create(path.Str(), handle);
}
uint16_t DosCreateNew(Env& env, const Text& path, Handle* handle) {
  return env.CreateNew(path.Str(), handle);
}
uint16_t DosMakeFolder(Env& env, const Text& path) {
  return env.MakeFolder(path.Str());
}
// The 16-bit count limits one call to 65535 bytes; success may still leave *done below count.
uint16_t DosRead(Env& env, Handle handle, void* buffer, uint16_t count, uint16_t* done) {
  return env.Read(handle, buffer, count, done);
}
uint16_t DosWrite(Env& env, Handle handle, const void* buffer, uint16_t count, uint16_t* done) {
  return env.Write(handle, buffer, count, done);
}
uint16_t DosSeek(Env& env, Handle handle, int32_t position) {
  return env.Seek(handle, position);
}
uint16_t DosFileSize(Env& env, Handle handle, int32_t* size) {
  return env.FileSize(handle, size);
}
uint16_t DosClose(Env& env, Handle handle) {
  return env.Close(handle);
}
uint16_t DosDuplicate(Env& env, Handle handle, Handle* duplicate) {
  return env.Duplicate(handle, duplicate);
}
uint16_t DosCommit(Env& env, Handle handle) {
  return env.Commit(handle);
}
uint16_t DosLock(Env& env, Handle handle, bool unlock, uint32_t offset, uint32_t length) {
  return env.Lock(handle, unlock, offset, length);
}
uint16_t DosFindFirst(Env& env, const Text& path, int32_t* size) {
  return env.FindFirst(path.Str(), size);
}
uint16_t DosDelete(Env& env, const Text& path) {
  return env.Delete(path.Str());
}
std::string DosGetVariable(Env& env, const std::string& name) {
  return env.GetVariable(name);
}
uint16_t PrinterWrite(Env& env, const void* bytes, uint32_t count) {
  return env.PrinterWrite(bytes, count);
}

DosVersion GetDosVersion(Env& env) {
  return env.GetVersion();
}
uint32_t MaxAvail(Env& env) {
  return env.MaxAvail();
}
uint32_t MemAvail(Env& env) {
  return env.MemAvail();
}

// With checkLocks false, the range must first be probed through DosForeignLockHeld. An EnvWrapper
// ignores the flag and goes through its own Seek and Read.
uint16_t DosReadAt(Env& env, Handle handle, void* buffer, int32_t position, uint16_t count,
                   uint16_t* done, bool checkLocks) {
  return env.PositionedRead(handle, buffer, position, count, done, checkLocks);
}
uint16_t DosWriteAt(Env& env, Handle handle, const void* buffer, int32_t position, uint16_t count,
                    uint16_t* done, bool checkLocks) {
  return env.PositionedWrite(handle, buffer, position, count, done, checkLocks);
}
uint16_t DosForeignLockHeld(Env& env, Handle handle, uint32_t offset, uint32_t length, bool* held) {
  return env.ForeignLockHeld(handle, offset, length, held);
}
uint16_t DosMapForReading(Env& env, Handle handle) {
  return env.MapForReading(handle);
}
// The view is usable only after DosMapForReading succeeded, and its base may be null. Test each
// range with Covers: with size 1000, 100 bytes at 900 fit, at 901 they do not.
MappedView DosViewMapping(Env& env, Handle handle) {
  return env.ViewMapping(handle);
}
void DosDropMappedPages(Env& env, Handle handle, int64_t offset, int64_t length) {
  env.DropMappedPages(handle, offset, length);
}
// Position and count are 64-bit here. On DosInvalidFunction the caller falls back to DosReadAt,
// where 200000 bytes take at least four transfers.
uint16_t DosBulkRead(Env& env, Handle handle, void* buffer, int64_t position, int64_t count,
                     int64_t* done) {
  return env.BulkRead(handle, buffer, position, count, done);
}
uint16_t DosAccessOf(Env& env, Handle handle, FileAccess* access) {
  return env.AccessOf(handle, access);
}
// A return of 0 does not prove that the owner was set; *ownerKept tells that.
uint16_t DosSetAccess(Env& env, Handle handle, const FileAccess& access, bool* ownerKept) {
  return env.SetAccess(handle, access, ownerKept);
}
uint16_t DosRenameNew(Env& env, const Text& from, const Text& to) {
  return env.RenameNew(from.Str(), to.Str());
}
uint16_t DosOpenAppend(Env& env, const Text& path, Handle* handle) {
  return env.OpenAppend(path.Str(), handle);
}
uint16_t DosRemoveFolder(Env& env, const Text& path) {
  return env.RemoveFolder(path.Str());
}

}  // namespace platform
