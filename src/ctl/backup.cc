// Backups, whole or absent: the images of the BBS's files read for reading only
// (the user and alias files under both header locks), written into a folder of a
// temporary name that only this user may enter, each copy with its source's
// permission bits (and owner where permitted), committed, read back, and only
// then renamed to its final name, a name no other backup holds.
#include <algorithm>
#include <cstdio>
#include <span>

#include "bbs/config.h"
#include "ctl/access.h"
#include "datafile/shared_file.h"
#include "platform/dos.h"
#include "platform/env.h"

namespace ctl {

namespace {

// Whole files move in pieces that fit one transfer.
constexpr size_t kPiece = 32768;
// Temporary and final names are tried upwards from 1 this many times.
constexpr int kNameTries = 1000;

std::string Cause(uint16_t code) {
  return std::string(platform::DosErrorName(code)) + " (DOS error " + std::to_string(code) + ")";
}

Text Inside(const Text& folder, const std::string& name) {
  std::string path = folder.Str();
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return Text(path + name);
}

// The whole of a file opened read-only, with its permission bits and owner.
// False with the host's code when it cannot be opened; a read that fails is
// the engine's pending failure.
uint16_t ReadImage(bbs::Installation& installation, const Text& path, FileImage& image) {
  platform::Env& host = installation.Host();
  datafile::SharedFile file;
  file.engine = &installation.Engine;
  file.path = path;
  uint16_t code = platform::DosOpen(host, path, &file.handle, platform::Access::ReadOnly);
  if (code != platform::DosOk) return code;
  file.mode = datafile::FileModeReadOnly;
  code = platform::DosAccessOf(host, file.handle, &image.access);
  int32_t size = 0;
  datafile::Status status = datafile::FileSizeOf(file, size);
  image.bytes.assign(static_cast<size_t>(std::max(size, 0)), 0);
  for (int32_t done = 0; code == platform::DosOk && done < size && status.IsOk();) {
    uint16_t piece = static_cast<uint16_t>(std::min<int32_t>(size - done, kPiece));
    status = datafile::ReadAt(file, image.bytes.data() + done, done, piece);
    done += piece;
  }
  platform::DosClose(host, file.handle);
  return code;
}

// Creates path new, writes bytes, gives it access, commits and closes it.
uint16_t WriteCopy(platform::Env& host, const Text& path, const BackupFile& file) {
  platform::Handle handle = platform::kNoHandle;
  uint16_t code = platform::DosCreateNew(host, path, &handle);
  if (code != platform::DosOk) return code;
  for (size_t done = 0; code == platform::DosOk && done < file.bytes.size();) {
    uint16_t piece = static_cast<uint16_t>(std::min(file.bytes.size() - done, kPiece));
    uint16_t written = 0;
    code = platform::DosWrite(host, handle, file.bytes.data() + done, piece, &written);
    if (code == platform::DosOk && written < piece) code = platform::DosDiskFull;
    done += written;
  }
  bool ownerKept = false;
  if (code == platform::DosOk && file.access.valid) {
    code = platform::DosSetAccess(host, handle, file.access, &ownerKept);
  }
  if (code == platform::DosOk) code = platform::DosCommit(host, handle);
  uint16_t closed = platform::DosClose(host, handle);
  return code != platform::DosOk ? code : closed;
}

// Reads path back; true when it holds exactly bytes. The copy is this run's
// own, in a folder only this user may enter, so plain reads do: no other node
// locks it.
bool SameAsWritten(platform::Env& host, const Text& path, std::span<const uint8_t> bytes) {
  platform::Handle handle = platform::kNoHandle;
  if (platform::DosOpen(host, path, &handle, platform::Access::ReadOnly) != platform::DosOk) {
    return false;
  }
  std::vector<uint8_t> back(kPiece);
  bool same = true;
  size_t at = 0;
  for (;;) {
    uint16_t got = 0;
    if (platform::DosRead(host, handle, back.data(), static_cast<uint16_t>(kPiece), &got) !=
        platform::DosOk) {
      same = false;
      break;
    }
    if (got == 0) break;
    if (at + got > bytes.size() ||
        !std::equal(back.begin(), back.begin() + got, bytes.begin() + at)) {
      same = false;
      break;
    }
    at += got;
  }
  platform::DosClose(host, handle);
  return same && at == bytes.size();
}

}  // namespace

bool ReadBackupImages(const BbsPaths& paths, std::vector<FileImage>& images, std::string& message) {
  std::vector<platform::ByteImage> bytes;
  std::vector<datafile::FileCheck> checks = CheckBbsFiles(paths, &bytes);
  bbs::Installation& installation = *paths.installation;
  platform::Env& host = installation.Host();
  const char* names[] = {"USER.SL2", "ALIAS.SL2"};
  const Text sources[] = {paths.users, paths.aliases};
  images.clear();
  for (size_t i = 0; i < checks.size(); ++i) {
    // Damage in the tree is copied as it is; only a file that was not read stops it.
    if (!checks[i].readable) {
      message =
          std::string(names[i]) + ": " + checks[i].findings.front().text + "; no backup taken";
      return false;
    }
    FileImage image{names[i], std::move(bytes[i]), {}};
    // The mode and owner of the file whose bytes were copied under the locks.
    platform::Handle handle = platform::kNoHandle;
    if (platform::DosOpen(host, sources[i], &handle, platform::Access::ReadOnly) ==
        platform::DosOk) {
      platform::DosAccessOf(host, handle, &image.access);
      platform::DosClose(host, handle);
    }
    images.push_back(std::move(image));
  }
  struct Other {
    const char* name;
    Text path;
    bool required;
  };
  const Other others[] = {{"CONFIG.SL2", paths.config, true},
                          {"NODES.SL2", paths.nodes, false},
                          {"XREF.LOG", Inside(paths.bbsDir, "XREF.LOG"), false}};
  for (const Other& other : others) {
    FileImage image{other.name, {}, {}};
    uint16_t code = ReadImage(installation, other.path, image);
    if (datafile::Failed(installation.Engine)) {
      message = installation.Engine.Failure.ToString() + "; no backup taken";
      datafile::ClearFailure(installation.Engine);
      return false;
    }
    if (code == platform::DosFileNotFound && !other.required) continue;
    if (code != platform::DosOk) {
      message =
          HostPath(host, other.path) + " cannot be read: " + Cause(code) + "; no backup taken";
      return false;
    }
    images.push_back(std::move(image));
  }
  return true;
}

std::vector<BackupFile> BackupFilesOf(const std::vector<FileImage>& images) {
  std::vector<BackupFile> files;
  for (const FileImage& image : images) files.push_back({image.name, image.bytes, image.access});
  return files;
}

bool WriteBackup(platform::Env& host, const Text& dir, const std::string& name,
                 const std::vector<BackupFile>& files, std::string& folder, std::string& message) {
  // The temporary folder: a name of its own, made new, so no other process's
  // folder (or link) is ever written into.
  Text partial;
  uint16_t code = platform::DosFileExists;
  for (int n = 1; n <= kNameTries && code == platform::DosFileExists; ++n) {
    partial = Inside(dir, name + ".partial-" + std::to_string(n));
    code = platform::DosMakeFolder(host, partial);
  }
  if (code != platform::DosOk) {
    message = "no backup folder can be made in " + HostPath(host, dir) + ": " + Cause(code) +
              "; no backup taken";
    return false;
  }
  std::vector<Text> written;
  auto fail = [&](const std::string& why) {
    for (const Text& path : written) platform::DosDelete(host, path);
    platform::DosRemoveFolder(host, partial);
    message = why + "; no backup taken";
    return false;
  };
  for (const BackupFile& file : files) {
    Text path = Inside(partial, file.name);
    code = WriteCopy(host, path, file);
    // A file created and then cut short is removed with the rest.
    written.push_back(path);
    if (code != platform::DosOk)
      return fail(HostPath(host, path) + " cannot be written: " + Cause(code));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!SameAsWritten(host, written[i], files[i].bytes)) {
      return fail(HostPath(host, written[i]) + " does not read back as written");
    }
  }
  code = platform::DosFileExists;
  Text final;
  for (int n = 1; n <= kNameTries && code == platform::DosFileExists; ++n) {
    final = Inside(dir, n == 1 ? name : name + "-" + std::to_string(n));
    code = platform::DosRenameNew(host, partial, final);
  }
  if (code != platform::DosOk) {
    return fail(HostPath(host, partial) + " cannot be renamed to its final name: " + Cause(code));
  }
  folder = HostPath(host, final);
  return true;
}

std::string BackupFolderName(platform::Env& host) {
  platform::DosDate date = host.GetDate();
  platform::DosTime time = host.GetTime();
  char name[32];
  std::snprintf(name, sizeof name, "tarnwick-%04u%02u%02u-%02u%02u%02u", date.year, date.month,
                date.day, time.hour, time.minute, time.second);
  return name;
}

}  // namespace ctl
