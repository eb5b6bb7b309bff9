// The DOS-shaped calls of dos.h over the current Env, the DOS facts among them:
// the version and the heap figures that size the record cache.
#include "platform/dos.h"

namespace platform {

const char* DosErrorName(uint16_t code) {
  switch (code) {
    case DosOk:
      return "no error";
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
    case DosDiskFull:
      return "disk full";
    case DosFileExists:
      return "the name is taken";
    default:
      return "input/output error";
  }
}

uint16_t DosOpen(const Text& path, Handle* handle, Access access) {
  return CurrentEnv().Open(path.Str(), access, handle);
}
uint16_t DosCreate(const Text& path, Handle* handle) {
  return CurrentEnv().Create(path.Str(), handle);
}
uint16_t DosCreateNew(const Text& path, Handle* handle) {
  return CurrentEnv().CreateNew(path.Str(), handle);
}
uint16_t DosMakeFolder(const Text& path) {
  return CurrentEnv().MakeFolder(path.Str());
}
uint16_t DosRead(Handle handle, void* buffer, uint16_t count, uint16_t* done) {
  return CurrentEnv().Read(handle, buffer, count, done);
}
uint16_t DosWrite(Handle handle, const void* buffer, uint16_t count, uint16_t* done) {
  return CurrentEnv().Write(handle, buffer, count, done);
}
uint16_t DosSeek(Handle handle, int32_t position) {
  return CurrentEnv().Seek(handle, position);
}
uint16_t DosFileSize(Handle handle, int32_t* size) {
  return CurrentEnv().FileSize(handle, size);
}
uint16_t DosClose(Handle handle) {
  return CurrentEnv().Close(handle);
}
uint16_t DosDuplicate(Handle handle, Handle* duplicate) {
  return CurrentEnv().Duplicate(handle, duplicate);
}
uint16_t DosCommit(Handle handle) {
  return CurrentEnv().Commit(handle);
}
uint16_t DosLock(Handle handle, bool unlock, uint32_t offset, uint32_t length) {
  return CurrentEnv().Lock(handle, unlock, offset, length);
}
uint16_t DosFindFirst(const Text& path, int32_t* size) {
  return CurrentEnv().FindFirst(path.Str(), size);
}
uint16_t DosDelete(const Text& path) {
  return CurrentEnv().Delete(path.Str());
}
std::string DosGetVariable(const std::string& name) {
  return CurrentEnv().GetVariable(name);
}
uint16_t PrinterWrite(const void* bytes, uint32_t count) {
  return CurrentEnv().PrinterWrite(bytes, count);
}

DosVersion GetDosVersion() {
  return CurrentEnv().GetVersion();
}
uint32_t MaxAvail() {
  return CurrentEnv().MaxAvail();
}
uint32_t MemAvail() {
  return CurrentEnv().MemAvail();
}

uint16_t DosReadAt(Handle handle, void* buffer, int32_t position, uint16_t count, uint16_t* done,
                   bool checkLocks) {
  return CurrentEnv().PositionedRead(handle, buffer, position, count, done, checkLocks);
}
uint16_t DosWriteAt(Handle handle, const void* buffer, int32_t position, uint16_t count,
                    uint16_t* done, bool checkLocks) {
  return CurrentEnv().PositionedWrite(handle, buffer, position, count, done, checkLocks);
}
uint16_t DosForeignLockHeld(Handle handle, uint32_t offset, uint32_t length, bool* held) {
  return CurrentEnv().ForeignLockHeld(handle, offset, length, held);
}
uint16_t DosMapForReading(Handle handle) {
  return CurrentEnv().MapForReading(handle);
}
MappedView DosViewMapping(Handle handle) {
  return CurrentEnv().ViewMapping(handle);
}
uint16_t DosAccessOf(Handle handle, FileAccess* access) {
  return CurrentEnv().AccessOf(handle, access);
}
uint16_t DosSetAccess(Handle handle, const FileAccess& access, bool* ownerKept) {
  return CurrentEnv().SetAccess(handle, access, ownerKept);
}
uint16_t DosRenameNew(const Text& from, const Text& to) {
  return CurrentEnv().RenameNew(from.Str(), to.Str());
}
uint16_t DosOpenAppend(const Text& path, Handle* handle) {
  return CurrentEnv().OpenAppend(path.Str(), handle);
}
uint16_t DosRemoveFolder(const Text& path) {
  return CurrentEnv().RemoveFolder(path.Str());
}

}  // namespace platform
