// MemEnv: files as byte vectors in a map under their normalised names, open
// handles as shared descriptions, locks kept per description (see mem_env.h).
#include "platform/mem_env.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace platform {

namespace {

// A file never grows past what a DOS file position can address.
constexpr int64_t kMaxFileSize = 0x7FFFFFFF;
// Identities of memory files carry this device, which no host device has.
constexpr uint64_t kMemDevice = 0xFFFFFFFFFFFFFF01ull;

// Names match as on DOS: backslash and slash alike, no case.
std::string Key(const std::string& dosPath) {
  // The maps and the folder set are searched by this form, so each path must pass through here
  // first. "data\\\\new/" (two backslashes) becomes "DATA/NEW". Drive letters, "." and ".." are
  // not interpreted: "./X" and "X" are two different names.
  std::string key;
  for (char c : dosPath) {
    if (c == '\\') c = '/';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Drops a separator that follows another one, so a run of them counts as one.
    if (c == '/' && !key.empty() && key.back() == '/') continue;
    key += c;
  }
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  // A path of separators alone ends up as "/", since the loop above stops at one character; only
  // an empty path gives an empty key.
  return key;
}

// Ranges include their offset and exclude their end: 0 with length 10 and 10 with length 5 do not
// overlap. The sums are taken in 64 bits so that a range at the top does not wrap to a small end:
// 0xFFFFFFFF plus 1 stays above every offset.
bool Overlaps(uint32_t aOffset, uint32_t aLength, uint32_t bOffset, uint32_t bLength) {
  return aOffset < static_cast<uint64_t>(bOffset) + bLength &&
         bOffset < static_cast<uint64_t>(aOffset) + aLength;
}

}  // namespace

// The caller keeps position + count within Size(); nothing is checked here. With a head of 10
// bytes and a tail of 5, 4 bytes from position 8 come as 2 from the head, then position is 10 and
// the other 2 start at tail index 0.
void MemEnv::File::Copy(size_t position, uint8_t* out, size_t count) const {
  if (position < head.size()) {
    const size_t n = std::min(count, head.size() - position);
    std::memcpy(out, head.data() + position, n);
    out += n;
    position += n;
    count -= n;
  }
  // The test also keeps memcpy away from the data pointer of an empty tail, which may be null.
  if (count > 0) std::memcpy(out, tail.data() + (position - head.size()), count);
}

// Growth goes to the tail only. The head is never resized here, so a pointer from ViewMapping
// stays good across writes.
bool MemEnv::File::Store(size_t position, const uint8_t* in, size_t count) {
  const size_t end = position + count;
  if (end > Size()) {
    try {
      // Done before any byte is copied, so a failed allocation leaves the contents as they were.
      // The gap reads as zeros: with a head of 10 and no tail, 3 bytes at position 15 make a tail
      // of 8 whose first 5 are 0.
      tail.resize(end - head.size(), 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (position < head.size()) {
    const size_t n = std::min(count, head.size() - position);
    std::memcpy(head.data() + position, in, n);
    in += n;
    position += n;
    count -= n;
  }
  if (count > 0) std::memcpy(tail.data() + (position - head.size()), in, count);
  return true;
}

MemEnv::MemEnv(Env* base) : EnvWrapper(base) {}
MemEnv::~MemEnv() = default;

bool MemEnv::PutFile(const std::string& dosPath, ByteImage bytes) {
  // The one place memory can run out on the caller's behalf; it is told, never thrown.
  try {
    auto file = std::make_shared<File>();
    file->head = std::move(bytes);
    file->inode = nextInode_++;
    // Puts a new File under the name instead of changing the old one. Handles open on the old File
    // keep its bytes, and the name now has another inode.
    files_[Key(dosPath)] = std::move(file);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The caller gets a copy, so later writes do not show in it. When the name is unknown, bytes is
// left alone.
bool MemEnv::GetFile(const std::string& dosPath, std::vector<uint8_t>* bytes) const {
  auto found = files_.find(Key(dosPath));
  if (found == files_.end()) return false;
  const File& file = *found->second;
  bytes->resize(file.Size());
  file.Copy(0, bytes->data(), bytes->size());
  return true;
}

// The pointer is borrowed: it is good until the last handle sharing the description is closed.
MemEnv::Description* MemEnv::Find(Handle handle) {
  auto found = handles_.find(handle);
  return found == handles_.end() ? nullptr : found->second.get();
}

uint16_t MemEnv::OpenFile(const std::string& dosPath, Access access, bool create, bool truncate,
                          bool exclusive, bool append, Handle* handle) {
  *handle = kNoHandle;
  const std::string key = Key(dosPath);
  if (key.empty() || dosPath.find('\0') != std::string::npos) return DosFileNotFound;
  // A folder's name cannot be opened or created as a file, whatever the flags say.
  if (folders_.count(key) != 0) return DosAccessDenied;
  auto found = files_.find(key);
  if (found != files_.end() && exclusive) return DosFileExists;
  if (found == files_.end()) {
    if (!create) return DosFileNotFound;
    auto file = std::make_shared<File>();
    file->inode = nextInode_++;
    found = files_.emplace(key, std::move(file)).first;
  } else if (truncate) {
    // Empties the File in place, so handles already open on it see it empty as well, unlike after
    // PutFile.
    found->second->Clear();
  }
  // Each open gets a description of its own, with its own position and locks, while the File
  // behind it is shared by all who open the name.
  auto description = std::make_shared<Description>();
  description->file = found->second;
  description->access = access;
  description->append = append;
  *handle = nextHandle_++;
  handles_[*handle] = std::move(description);
  return DosOk;
}

uint16_t MemEnv::Open(const std::string& dosPath, Access access, Handle* handle) {
  // The flags are create, truncate, exclusive and append, in that order.
  return OpenFile(dosPath, access, false, false, false, false, handle);
}

uint16_t MemEnv::Create(const std::string& dosPath, Handle* handle) {
  return OpenFile(dosPath, Access::ReadWrite, true, true, false, false, handle);
}

uint16_t MemEnv::CreateNew(const std::string& dosPath, Handle* handle) {
  return OpenFile(dosPath, Access::ReadWrite, true, false, true, false, handle);
}

uint16_t MemEnv::OpenAppend(const std::string& dosPath, Handle* handle) {
  // ReadWrite lets WriteTo pass; the append flag is what makes ReadFrom and ViewMapping refuse.
  return OpenFile(dosPath, Access::ReadWrite, true, false, false, true, handle);
}

uint16_t MemEnv::ReadFrom(Description& d, void* buffer, int32_t position, uint16_t count,
                          uint16_t* done) {
  *done = 0;
  if (position < 0) return DosInvalidFunction;
  if (d.append) return DosAccessDenied;  // opened for writing only
  const File& file = *d.file;
  // At or past the end is no error: the caller sees DosOk with done 0. Before it, the count is
  // cut: 5 bytes asked at position 8 of a 10-byte file give 2.
  if (static_cast<size_t>(position) >= file.Size()) return DosOk;
  size_t n = std::min<size_t>(count, file.Size() - static_cast<size_t>(position));
  file.Copy(static_cast<size_t>(position), static_cast<uint8_t*>(buffer), n);
  *done = static_cast<uint16_t>(n);
  return DosOk;
}

uint16_t MemEnv::WriteTo(Description& d, const void* buffer, int32_t position, uint16_t count,
                         uint16_t* done) {
  *done = 0;
  if (position < 0) return DosInvalidFunction;
  if (d.access == Access::ReadOnly) return DosAccessDenied;
  File& file = *d.file;
  // The given position is overridden, so positioned writes on an append handle land at the end
  // too.
  if (d.append) position = static_cast<int32_t>(file.Size());
  // What does not fit is a short write, as a full disk is.
  int64_t room = std::max<int64_t>(kMaxFileSize - position, 0);
  // With position 4 below kMaxFileSize and a count of 10, n is 4 and the caller learns of the rest
  // from done alone.
  size_t n = static_cast<size_t>(std::min<int64_t>(count, room));
  // Out of memory: nothing written, a short write.
  if (!file.Store(static_cast<size_t>(position), static_cast<const uint8_t*>(buffer), n)) {
    return DosOk;
  }
  *done = static_cast<uint16_t>(n);
  return DosOk;
}

uint16_t MemEnv::Read(Handle handle, void* buffer, uint16_t count, uint16_t* done) {
  *done = 0;
  Description* d = Find(handle);
  if (d == nullptr) return DosInvalidHandle;
  uint16_t code = ReadFrom(*d, buffer, d->position, count, done);
  // Moves by what was really transferred; after an error done is 0 and the position stays.
  d->position += *done;
  return code;
}

uint16_t MemEnv::Write(Handle handle, const void* buffer, uint16_t count, uint16_t* done) {
  *done = 0;
  Description* d = Find(handle);
  if (d == nullptr) return DosInvalidHandle;
  // WriteTo changes only its own copy of the position, so the end must be set here for the sum
  // below to land on the new end.
  if (d->append) d->position = static_cast<int32_t>(d->file->Size());
  uint16_t code = WriteTo(*d, buffer, d->position, count, done);
  d->position += *done;
  return code;
}

uint16_t MemEnv::Seek(Handle handle, int32_t position) {
  Description* d = Find(handle);
  if (d == nullptr) return DosInvalidHandle;
  if (position < 0) return DosInvalidFunction;
  // A position past the end is accepted: reads there give 0 bytes, and a write fills the gap with
  // zeros.
  d->position = position;
  return DosOk;
}

uint16_t MemEnv::FileSize(Handle handle, int32_t* size) {
  Description* d = Find(handle);
  if (d == nullptr) return DosInvalidHandle;
  *size = static_cast<int32_t>(d->file->Size());
  return DosOk;
}

uint16_t MemEnv::Close(Handle handle) {
  auto found = handles_.find(handle);
  if (found == handles_.end()) return DosInvalidHandle;
  // Taken out of the map before the count is looked at, so that a use count of 1 means no other
  // handle shares it.
  std::shared_ptr<Description> description = std::move(found->second);
  handles_.erase(found);
  // The last handle of a description takes its locks with it.
  if (description.use_count() == 1) {
    // Locks name their owner by bare address. Left behind, they could pass to a later description
    // allocated at the same place.
    std::erase_if(locks_, [&](const HeldLock& held) { return held.owner == description.get(); });
  }
  return DosOk;
}

uint16_t MemEnv::Duplicate(Handle handle, Handle* duplicate) {
  auto found = handles_.find(handle);
  if (found == handles_.end()) return DosInvalidHandle;
  *duplicate = nextHandle_++;
  // Both handles now share one description: a read through one moves the position of the other,
  // and the locks belong to both.
  handles_[*duplicate] = found->second;
  return DosOk;
}

uint16_t MemEnv::Commit(Handle handle) {
  return Find(handle) == nullptr ? uint16_t{DosInvalidHandle} : uint16_t{DosOk};
}

// Locks are compared only with other locks; ReadFrom and WriteTo do not consult them.
uint16_t MemEnv::Lock(Handle handle, bool unlock, uint32_t offset, uint32_t length) {
  Description* d = Find(handle);
  if (d == nullptr) return DosInvalidHandle;
  if (length == 0) return DosOk;
  if (unlock) {
    // A lock goes as a whole when the range touches any part of it, and only the description's own
    // locks are considered. Finding none is still DosOk.
    std::erase_if(locks_, [&](const HeldLock& held) {
      return held.owner == d && Overlaps(held.offset, held.length, offset, length);
    });
    return DosOk;
  }
  // Locks taken through a read-only description are shared: two of them may overlap, but one
  // against a lock from a writable description is a violation.
  const bool shared = d->access == Access::ReadOnly;
  for (const HeldLock& held : locks_) {
    // A description never conflicts with itself, so duplicated handles can lock the same range
    // twice.
    if (held.file == d->file.get() && held.owner != d &&
        Overlaps(held.offset, held.length, offset, length) && !(shared && held.shared)) {
      return DosLockViolation;
    }
  }
  locks_.push_back({d, d->file.get(), offset, length, shared});
  return DosOk;
}

uint16_t MemEnv::FindFirst(const std::string& dosPath, int32_t* size) {
  // The path is looked up as one whole name, and folders are not found by it.
  auto found = files_.find(Key(dosPath));
  if (found == files_.end()) return DosFileNotFound;
  *size = static_cast<int32_t>(found->second->Size());
  return DosOk;
}

uint16_t MemEnv::Delete(const std::string& dosPath) {
  // Open handles keep the bytes, as on the host.
  return files_.erase(Key(dosPath)) != 0 ? uint16_t{DosOk} : uint16_t{DosFileNotFound};
}

FileIdentity MemEnv::IdentityOf(Handle handle) {
  Description* d = Find(handle);
  if (d == nullptr) return {};
  // The inode belongs to the File, so the identity stays the same when RenameNew gives the file
  // another name.
  return {kMemDevice, d->file->inode, true};
}

FileIdentity MemEnv::IdentityOfPath(const std::string& dosPath) {
  auto found = files_.find(Key(dosPath));
  if (found == files_.end()) return {};
  return {kMemDevice, found->second->inode, true};
}

uint16_t MemEnv::MakeFolder(const std::string& dosPath) {
  const std::string key = Key(dosPath);
  if (key.empty()) return DosPathNotFound;
  // The order matters: the insertion is tried only when no file has the name, and it reports a
  // folder that is already there.
  if (files_.count(key) != 0 || !folders_.insert(key).second) return DosFileExists;
  return DosOk;
}

uint16_t MemEnv::RemoveFolder(const std::string& dosPath) {
  const std::string key = Key(dosPath);
  if (folders_.count(key) == 0) return DosFileNotFound;
  // The closing slash keeps a mere common beginning out: "A/BC" is not inside "A/B".
  const std::string inside = key + "/";
  auto holds = [&](const std::string& name) { return name.compare(0, inside.size(), inside) == 0; };
  if (std::any_of(files_.begin(), files_.end(), [&](const auto& f) { return holds(f.first); }) ||
      std::any_of(folders_.begin(), folders_.end(), holds)) {
    return DosAccessDenied;  // not empty
  }
  folders_.erase(key);
  return DosOk;
}

uint16_t MemEnv::AccessOf(Handle handle, FileAccess* access) {
  Description* d = Find(handle);
  if (d == nullptr) return DosInvalidHandle;
  *access = d->file->access;
  return DosOk;
}

uint16_t MemEnv::SetAccess(Handle handle, const FileAccess& access, bool* ownerKept) {
  Description* d = Find(handle);
  if (d == nullptr) return DosInvalidHandle;
  d->file->access = access;
  // Keeps the nine permission bits only: 04755 is stored as 0755. The record sits in the File, so
  // every handle on it sees the change.
  d->file->access.mode &= 0777;
  *ownerKept = true;
  return DosOk;
}

uint16_t MemEnv::RenameNew(const std::string& fromDosPath, const std::string& toDosPath) {
  const std::string from = Key(fromDosPath), to = Key(toDosPath);
  // Nothing is ever replaced, and renaming an existing name to itself is refused as well.
  if (files_.count(to) != 0 || folders_.count(to) != 0) return DosFileExists;
  auto file = files_.find(from);
  if (file != files_.end()) {
    // Inserting into a std::map leaves its iterators good, so file can still be erased on the next
    // line.
    files_[to] = std::move(file->second);
    files_.erase(file);
    return DosOk;
  }
  if (folders_.erase(from) == 0) return DosFileNotFound;
  folders_.insert(to);
  // What the folder holds moves with it.
  const std::string inside = from + "/";
  // Renamed entries wait in a map of their own, so that the walk cannot meet them again. Moving A
  // to A/B turns "A/X" into "A/B/X", which begins with "A/" too.
  std::map<std::string, std::shared_ptr<File>> moved;
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->first.compare(0, inside.size(), inside) == 0) {
      moved[to + "/" + it->first.substr(inside.size())] = std::move(it->second);
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
  files_.merge(moved);
  return DosOk;
}

uint16_t MemEnv::PositionedRead(Handle handle, void* buffer, int32_t position, uint16_t count,
                                uint16_t* done, bool) {
  *done = 0;
  Description* d = Find(handle);
  if (d == nullptr) return DosInvalidHandle;
  // Passes the position straight on and leaves the description's own untouched, so the next Read
  // carries on where it was.
  return ReadFrom(*d, buffer, position, count, done);
}

uint16_t MemEnv::PositionedWrite(Handle handle, const void* buffer, int32_t position,
                                 uint16_t count, uint16_t* done, bool) {
  *done = 0;
  Description* d = Find(handle);
  if (d == nullptr) return DosInvalidHandle;
  return WriteTo(*d, buffer, position, count, done);
}

uint16_t MemEnv::ForeignLockHeld(Handle handle, uint32_t, uint32_t length, bool* held) {
  // As the contract asks: an error answers "held", so a caller falls back to checks.
  if (Find(handle) == nullptr) {
    *held = true;
    return DosInvalidHandle;
  }
  *held = false;
  (void)length;
  return DosOk;
}

uint16_t MemEnv::MapForReading(Handle handle) {
  // The bytes are in memory already: every open file has its view.
  return Find(handle) == nullptr ? uint16_t{DosInvalidHandle} : uint16_t{DosOk};
}

MappedView MemEnv::ViewMapping(Handle handle) {
  Description* d = Find(handle);
  // A handle opened for appending only cannot read, in place or otherwise.
  // The head in place; bytes past it (a file grown since it was put, or made
  // here) are read by transfers.
  if (d == nullptr || d->append || d->file->head.empty()) return {};
  // The size covers the head alone and can be less than FileSize reports. The pointer is the
  // file's own memory, so later writes into the head show through it.
  return {d->file->head.data(), static_cast<int64_t>(d->file->head.size()), nullptr};
}

void MemEnv::DropMappedPages(Handle, int64_t, int64_t) {
  // Nothing is mapped: the view is the file itself.
}

}  // namespace platform
