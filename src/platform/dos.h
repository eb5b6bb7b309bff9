// DOS services as the engine and the BBS layer call them: thin functions over the
// current Env (env.h), the DOS version and the heap figures that size the record
// cache included.
#pragma once

#include <cstdint>
#include <string>

#include "platform/env.h"
#include "platform/text.h"

namespace platform {

// ---- Files (forward to CurrentEnv(); paths are DOS paths, see env.h).
uint16_t DosOpen(const Text& path, Handle* handle, Access access = Access::ReadWrite);
uint16_t DosCreate(const Text& path, Handle* handle);
uint16_t DosRead(Handle handle, void* buffer, uint16_t count, uint16_t* done);
uint16_t DosWrite(Handle handle, const void* buffer, uint16_t count, uint16_t* done);
uint16_t DosSeek(Handle handle, int32_t position);
uint16_t DosFileSize(Handle handle, int32_t* size);
uint16_t DosClose(Handle handle);
uint16_t DosDuplicate(Handle handle, Handle* duplicate);
uint16_t DosCommit(Handle handle);
uint16_t DosLock(Handle handle, bool unlock, uint32_t offset, uint32_t length);
uint16_t DosFindFirst(const Text& path, int32_t* size);
uint16_t DosDelete(const Text& path);
// Never overwrite: DosFileExists when the name is taken (see Env::CreateNew and
// Env::MakeFolder).
uint16_t DosCreateNew(const Text& path, Handle* handle);
uint16_t DosMakeFolder(const Text& path);
std::string DosGetVariable(const std::string& name);
// A DOS error code in words for messages ("permission denied", "disk full").
const char* DosErrorName(uint16_t code);
// Printer raw mode needs nothing on the host; writes go to the LPT1 setting.
uint16_t PrinterWrite(const void* bytes, uint32_t count);

// ---- DOS facts, as the current Env reports them (env.h): the version, and the
// heap figures for the record cache (the largest block the heap can still
// provide, the total free heap).
DosVersion GetDosVersion();
uint32_t MaxAvail();
uint32_t MemAvail();

// ---- Positioned transfers, lock probes and read mappings (forward to
// CurrentEnv(); the contracts are those of env.h).
uint16_t DosReadAt(Handle handle, void* buffer, int32_t position, uint16_t count, uint16_t* done,
                   bool checkLocks);
uint16_t DosWriteAt(Handle handle, const void* buffer, int32_t position, uint16_t count,
                    uint16_t* done, bool checkLocks);
uint16_t DosForeignLockHeld(Handle handle, uint32_t offset, uint32_t length, bool* held);
uint16_t DosMapForReading(Handle handle);
MappedView DosViewMapping(Handle handle);

// ---- Logs and scratch folders (Env::OpenAppend, Env::RemoveFolder).
uint16_t DosOpenAppend(const Text& path, Handle* handle);
uint16_t DosRemoveFolder(const Text& path);

// ---- Backups (Env::AccessOf, Env::SetAccess, Env::RenameNew).
uint16_t DosAccessOf(Handle handle, FileAccess* access);
uint16_t DosSetAccess(Handle handle, const FileAccess& access, bool* ownerKept);
uint16_t DosRenameNew(const Text& from, const Text& to);

}  // namespace platform
