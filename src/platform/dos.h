// DOS services as the engine and the BBS layer call them: thin functions over the
// Env passed in (env.h), the DOS version and the heap figures that size the record
// cache included.
#pragma once

#include <cstdint>
#include <string>

#include "platform/env.h"
#include "platform/text.h"

namespace platform {

// ---- Files (forward to env; paths are DOS paths, see env.h).
uint16_t DosOpen(Env& env, const Text& path, Handle* handle, Access access = Access::ReadWrite);
uint16_t DosCreate(Env& env, const Text& path, Handle* handle);
uint16_t DosRead(Env& env, Handle handle, void* buffer, uint16_t count, uint16_t* done);
uint16_t DosWrite(Env& env, Handle handle, const void* buffer, uint16_t count, uint16_t* done);
uint16_t DosSeek(Env& env, Handle handle, int32_t position);
uint16_t DosFileSize(Env& env, Handle handle, int32_t* size);
uint16_t DosClose(Env& env, Handle handle);
uint16_t DosDuplicate(Env& env, Handle handle, Handle* duplicate);
uint16_t DosCommit(Env& env, Handle handle);
uint16_t DosLock(Env& env, Handle handle, bool unlock, uint32_t offset, uint32_t length);
uint16_t DosFindFirst(Env& env, const Text& path, int32_t* size);
uint16_t DosDelete(Env& env, const Text& path);
// Never overwrite: DosFileExists when the name is taken (see Env::CreateNew and
// Env::MakeFolder).
uint16_t DosCreateNew(Env& env, const Text& path, Handle* handle);
uint16_t DosMakeFolder(Env& env, const Text& path);
std::string DosGetVariable(Env& env, const std::string& name);
// A DOS error code in words for messages ("permission denied", "disk full").
const char* DosErrorName(uint16_t code);
// Printer raw mode needs nothing on the host; writes go to the LPT1 setting.
uint16_t PrinterWrite(Env& env, const void* bytes, uint32_t count);

// ---- DOS facts, as env reports them (env.h): the version, and the
// heap figures for the record cache (the largest block the heap can still
// provide, the total free heap).
DosVersion GetDosVersion(Env& env);
uint32_t MaxAvail(Env& env);
uint32_t MemAvail(Env& env);

// ---- Positioned transfers, lock probes and read mappings (forward to
// env; the contracts are those of env.h).
uint16_t DosReadAt(Env& env, Handle handle, void* buffer, int32_t position, uint16_t count,
                   uint16_t* done, bool checkLocks);
uint16_t DosWriteAt(Env& env, Handle handle, const void* buffer, int32_t position, uint16_t count,
                    uint16_t* done, bool checkLocks);
uint16_t DosForeignLockHeld(Env& env, Handle handle, uint32_t offset, uint32_t length, bool* held);
uint16_t DosMapForReading(Env& env, Handle handle);
MappedView DosViewMapping(Env& env, Handle handle);
void DosDropMappedPages(Env& env, Handle handle, int64_t offset, int64_t length);
uint16_t DosBulkRead(Env& env, Handle handle, void* buffer, int64_t position, int64_t count,
                     int64_t* done);

// ---- Logs and scratch folders (Env::OpenAppend, Env::RemoveFolder).
uint16_t DosOpenAppend(Env& env, const Text& path, Handle* handle);
uint16_t DosRemoveFolder(Env& env, const Text& path);

// ---- Backups (Env::AccessOf, Env::SetAccess, Env::RenameNew).
uint16_t DosAccessOf(Env& env, Handle handle, FileAccess* access);
uint16_t DosSetAccess(Env& env, Handle handle, const FileAccess& access, bool* ownerKept);
uint16_t DosRenameNew(Env& env, const Text& from, const Text& to);

}  // namespace platform
