// Reading tree files for the checker: the whole file as one image, under the
// header lock or as it lies; several open files as of one moment, every header
// lock held before the first byte is read; and files by path, whose header
// geometry is judged before the engine opens them (check.h).
#include <algorithm>
#include <string>
#include <vector>

#include "datafile/check.h"
#include "datafile/file_header.h"
#include "datafile/internal.h"
#include "datafile/report.h"
#include "platform/dos.h"
#include "platform/host_text.h"

namespace datafile {

namespace {

// Image reads in pieces that fit one transfer.
constexpr int32_t kImagePiece = 32768;

std::string Number(int32_t n) {
  return std::to_string(n);
}

// Reads the whole of file into image straight from the file (no lock, no cache).
// A failed read is the result, the image's bytes from it on left zero.
Status ReadImage(DataFile& file, std::vector<uint8_t>& image) {
  int32_t size = 0;
  Status status = FileSizeOf(file.file, size);
  image.assign(static_cast<size_t>(std::max(size, 0)), 0);
  for (int32_t done = 0; done < size && status.IsOk();) {
    uint16_t piece = static_cast<uint16_t>(std::min(size - done, kImagePiece));
    status = ReadAt(file.file, image.data() + done, done, piece);
    done += piece;
  }
  return status;
}

// The geometry of the file at path, read before the engine opens it (which
// would end the program on a damaged header): empty when usable, else the fault.
// False with the fault when the file cannot be opened.
// The header fields read go into check.
bool PeekGeometry(EngineState& engine, const platform::Text& path, uint16_t minimumRecordSize,
                  FileCheck& check, std::string& fault, uint16_t& failedCode) {
  platform::Env& host = *engine.Host;
  SharedFile raw;
  raw.engine = &engine;
  raw.path = path;
  uint16_t code = platform::DosOpen(host, path, &raw.handle, platform::Access::ReadOnly);
  if (code != 0) {
    fault = "cannot be opened: " + std::string(platform::DosErrorName(code)) + " (" +
            platform::DosErrorText(code) + ")";
    failedCode = code;
    return false;
  }
  raw.mode = FileModeReadOnly;
  int32_t size = 0;
  // A failed size query is fatal; the size stays 0 and the check goes no further.
  static_cast<void>(FileSizeOf(engine, raw.handle, size));
  FileHeader header;
  // Through the engine's read, which waits while another node holds the header.
  // A read that still fails is the file's one finding: a header held locked too
  // long is not a damaged one, and the failure, told here, must not stop the
  // check of the other file.
  Status read =
      size >= kFileHeaderSize ? ReadAt(raw, header.bytes.data(), 0, kFileHeaderSize) : Status::Ok();
  if (!read.IsOk()) {
    const uint16_t failed = read.Code();
    platform::DosClose(host, raw.handle);
    ClearFailure(engine);
    const bool lock = failed == platform::DosLockViolation || failed == platform::DosAccessDenied;
    failedCode = lock ? static_cast<uint16_t>(platform::DosLockViolation) : failed;
    fault = failed == platform::DosLockViolation || failed == platform::DosAccessDenied
                ? "another process kept its header locked (DOS error " + Number(failed) +
                      "); not read, try again"
                : "its header cannot be read (DOS error " + Number(failed) + ")";
    return false;
  }
  platform::DosClose(host, raw.handle);
  check.fileSize = size;
  check.recordSize = header.RecordSize();
  check.firstRecordOffset = header.FirstRecordOffset();
  check.freeHead = header.FreeHead();
  fault = GeometryFault(size, header.RecordSize(), header.FirstRecordOffset(),
                        std::max(minimumRecordSize, kNodeLinksSize));
  return true;
}

}  // namespace

Status ReadFileImage(DataFile& file, std::vector<uint8_t>& image) {
  if (Status status = BeginUpdate(file, 0); !status.IsOk()) return status;
  Status status = ReadImage(file, image);
  Status ended = EndUpdate(file);
  return status.IsOk() ? ended : status;
}

FileCheck CheckTreeFile(DataFile& file, CompareFunc compare) {
  std::vector<uint8_t> image;
  Status status = RequireOpen(file) ? ReadImage(file, image) : Outcome(file);
  if (!status.IsOk()) {
    FileCheck check = UnreadableCheck(status.ToString());
    check.fault = status;
    return check;
  }
  return CheckTreeImage(image, compare, 0);
}

bool CheckOpenTreeFiles(const std::vector<OpenTreeFile>& files, std::vector<FileCheck>& checks,
                        std::vector<std::vector<uint8_t>>* images) {
  checks.clear();
  size_t locked = 0;
  while (locked < files.size() && BeginUpdate(*files[locked].file, 0).IsOk()) ++locked;
  const bool allLocked = locked == files.size();
  if (allLocked) {
    std::vector<uint8_t> image;
    if (images != nullptr) images->assign(files.size(), {});
    for (size_t i = 0; i < files.size(); ++i) {
      std::vector<uint8_t>& bytes = images != nullptr ? (*images)[i] : image;
      // Inside the brackets held here it takes no lock, so it cannot be refused;
      // a failed read is pending and leaves zeros the check reports on.
      static_cast<void>(ReadFileImage(*files[i].file, bytes));
      checks.push_back(CheckTreeImage(bytes, files[i].compare, files[i].minimumRecordSize));
    }
  }
  // A failed unlock has been reported; the checks stand.
  for (size_t i = locked; i-- > 0;) static_cast<void>(EndUpdate(*files[i].file));
  return allLocked;
}

std::vector<FileCheck> CheckTreeFilesAt(EngineState& engine, const std::vector<TreeFileSpec>& files,
                                        std::vector<std::vector<uint8_t>>* images) {
  std::vector<FileCheck> checks(files.size());
  std::vector<std::vector<uint8_t>> bytes(files.size());
  std::vector<DataFile> open(files.size());
  std::vector<size_t> ready;  // indexes of the files opened
  std::vector<OpenTreeFile> opened;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string fault;
    MarkDataFileClosed(engine, open[i]);
    uint16_t failedCode = 0;
    if (!PeekGeometry(engine, files[i].path, files[i].minimumRecordSize, checks[i], fault,
                      failedCode)) {
      checks[i] = UnreadableCheck(fault, failedCode);
    } else if (!fault.empty()) {
      checks[i].findings.push_back({FindingKind::Geometry, {}, fault});
    } else if (Status openStatus =
                   OpenDataFile(engine, open[i], files[i].path, platform::Access::ReadOnly);
               !openStatus.IsOk()) {
      const uint16_t code = DosCodeOf(openStatus);
      checks[i] = UnreadableCheck("cannot be opened: " + std::string(platform::DosErrorName(code)) +
                                      " (" + platform::DosErrorText(code) + ")",
                                  code);
    } else {
      ready.push_back(i);
      opened.push_back({&open[i], files[i].compare, files[i].minimumRecordSize});
    }
  }
  std::vector<FileCheck> found;
  std::vector<std::vector<uint8_t>> read;
  const bool allLocked = CheckOpenTreeFiles(opened, found, images != nullptr ? &read : nullptr);
  for (size_t k = 0; k < ready.size(); ++k) {
    const size_t i = ready[k];
    if (!allLocked) {
      checks[i] = UnreadableCheck("another process kept a header lock; not read",
                                  platform::DosLockViolation);
      continue;
    }
    checks[i] = std::move(found[k]);
    if (images != nullptr) bytes[i] = std::move(read[k]);
  }
  for (DataFile& file : open) CloseDataFile(file);
  if (images != nullptr) *images = std::move(bytes);
  return checks;
}

FileCheck CheckTreeFileAt(EngineState& engine, const platform::Text& path, CompareFunc compare,
                          uint16_t minimumRecordSize, std::vector<uint8_t>* image) {
  std::vector<std::vector<uint8_t>> images;
  FileCheck check = CheckTreeFilesAt(engine, {{path, compare, minimumRecordSize}}, &images).front();
  if (image != nullptr) *image = std::move(images.front());
  return check;
}

}  // namespace datafile
