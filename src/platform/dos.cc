// The DOS-shaped calls of dos.h over the current Env, and the DOS facts this
// platform reports: the version and the heap figures that size the record cache.
#include "platform/dos.h"

namespace platform {
namespace {

constexpr uint32_t kDefaultMaxAvail = 500000;
constexpr uint32_t kDefaultMemAvail = 560000;

struct DosState {
  DosVersion version;
  uint32_t maxAvail = kDefaultMaxAvail;
  uint32_t memAvail = kDefaultMemAvail;
};

DosState& State() {
  static DosState state;
  return state;
}

}  // namespace

uint16_t DosOpen(const Text& path, Handle* handle) {
  return CurrentEnv().Open(path.Str(), handle);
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
  return State().version;
}
void SetDosVersion(uint8_t major, uint8_t minor) {
  State().version = DosVersion{major, minor};
}

uint32_t MaxAvail() {
  return State().maxAvail;
}
uint32_t MemAvail() {
  return State().memAvail;
}
void SetMemoryBudget(uint32_t largestBlock, uint32_t totalFree) {
  State().maxAvail = largestBlock;
  State().memAvail = totalFree;
}
void ResetMemoryBudget() {
  SetMemoryBudget(kDefaultMaxAvail, kDefaultMemAvail);
}

}  // namespace platform
