// Reading tree files for the checker: the whole file as one image, under the
// header lock or as it lies; several open files as of one moment, every header
// lock held before the first byte is read; and files by path, whose header
// geometry is judged before the engine opens them (check.h).
#include <algorithm>
#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "datafile/check.h"
#include "datafile/file_header.h"
#include "datafile/internal.h"
#include "datafile/report.h"
#include "platform/dos.h"
#include "platform/host_text.h"
#include "platform/memory.h"
#include "platform/parallel.h"

namespace datafile {

namespace {

// Image reads in pieces that fit one transfer.
constexpr int32_t kImagePiece = 32768;

std::string Number(int32_t n) {
  return std::to_string(n);
}

// Image reads in pieces that fit one transfer; what a copy took through the
// read mapping leaves this process's memory every so many bytes.
constexpr int32_t kDropEvery = 8 << 20;

// The first size bytes of file read into image by one bulk read of the host,
// on several threads, straight into the image. False where that cannot serve
// (a host without bulk reads, reads that must check other processes' locks
// because this process holds no header lock, a failure pending) or the read
// came back short or failed: the image is then read through the engine, which
// reports what went wrong.
bool BulkCopy(DataFile& file, int32_t size, platform::ByteImage& image) {
  if (size <= 0 || file.file.uncheckedAll == 0 || Failed(file)) return false;
  int64_t done = 0;
  const uint16_t code =
      platform::DosBulkRead(HostOf(file.file), file.file.handle, image.data(), 0, size, &done);
  return code == platform::DosOk && done == size;
}

// Reads the first size bytes of file into image straight from the file (no
// lock, no cache), status the size query's outcome: in one bulk read where it
// serves (BulkCopy), else in transfers through the engine. A failed read is the
// result, the image's bytes from it on left zero. The pages a transfer copied
// from the read mapping are dropped from it as the copy goes, so the file's
// bytes are held once: in image. A ByteImage is not cleared before the read
// fills it, so its pages are touched once, by the copy.
Status ReadImageOf(DataFile& file, int32_t size, Status status, platform::ByteImage& image) {
  platform::Env& host = HostOf(file.file);
  image.clear();
  image.resize(static_cast<size_t>(std::max(size, 0)));
  if (status.IsOk() && BulkCopy(file, size, image)) return status;
  int32_t done = 0;
  int32_t dropped = 0;
  while (done < size && status.IsOk()) {
    uint16_t piece = static_cast<uint16_t>(std::min(size - done, kImagePiece));
    // A failed read leaves its piece zero.
    status = ReadAt(file.file, image.data() + done, done, piece);
    done += piece;
    if (done - dropped >= kDropEvery || done >= size) {
      platform::DosDropMappedPages(host, file.file.handle, dropped, done - dropped);
      dropped = done;
    }
  }
  std::fill(image.begin() + std::max(done, 0), image.end(), uint8_t{0});
  return status;
}

// Reads the whole of file into image (ReadImageOf at the size it has now).
Status ReadImage(DataFile& file, platform::ByteImage& image) {
  int32_t size = 0;
  Status status = FileSizeOf(file.file, size);
  return ReadImageOf(file, size, status, image);
}

// The bytes of the whole of file as it is now, for a judgement: in place where
// the host shows them (the read mapping; a memory file's bytes) and reads may
// skip their lock checks, else read into copy as ReadImage reads them. A
// mapping made before other nodes appended records is renewed by a read of the
// file's last byte. view receives the view judged in place (empty otherwise).
// A failed size query or read is the result.
Status WholeFile(DataFile& file, platform::ByteImage& copy, std::span<const uint8_t>& bytes,
                 platform::MappedView& view) {
  view = {};
  bytes = {};
  if (Failed(file)) {
    Status status = ReadImage(file, copy);
    bytes = copy;
    return status;
  }
  int32_t size = 0;
  Status status = FileSizeOf(file.file, size);
  if (status.IsOk() && size > 0) {
    view = InPlaceView(file);
    if (view.base != nullptr && !view.Covers(0, size)) {
      uint8_t last = 0;
      status = ReadAt(file.file, &last, size - 1, 1);
      view = status.IsOk() ? InPlaceView(file) : platform::MappedView{};
    }
    if (status.IsOk() && view.Covers(0, size) && !view.Torn()) {
      bytes = {view.base, static_cast<size_t>(size)};
      return status;
    }
    view = {};
  }
  status = ReadImageOf(file, size, status, copy);
  bytes = copy;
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

Status ReadFileImage(DataFile& file, platform::ByteImage& image) {
  if (Status status = BeginUpdate(file, 0); !status.IsOk()) return status;
  Status status = ReadImage(file, image);
  Status ended = EndUpdate(file);
  return status.IsOk() ? ended : status;
}

namespace {

// The bytes one judgement of an open file reads: in place (view) or copied.
struct OpenFileBytes {
  platform::ByteImage copy;
  std::span<const uint8_t> bytes;
  platform::MappedView view;
};

// Each image judged, side by side: checks[i] is CheckTreeImage of images[i]
// as files[i] asks. Nothing here calls the host.
std::vector<FileCheck> JudgeImages(const std::vector<std::span<const uint8_t>>& images,
                                   const std::vector<OpenTreeFile>& files) {
  std::vector<FileCheck> checks(images.size());
  platform::RunTasks(static_cast<int>(images.size()), [&](int i) {
    const auto k = static_cast<size_t>(i);
    checks[k] =
        CheckTreeImage(images[k], files[k].compare, files[k].minimumRecordSize, files[k].order);
  });
  return checks;
}

// Each open file of files judged as JudgeOpenFile judges it. The files' bytes
// are found one file after the other, each first learning the size other
// nodes appended when resync is set (a failure then pending makes that file
// judge as zeros, as it always has); then they are judged side by side.
std::vector<FileCheck> JudgeOpenFilesAt(const std::vector<OpenTreeFile>& files, bool resync) {
  std::vector<OpenFileBytes> found(files.size());
  std::vector<std::span<const uint8_t>> images;
  for (size_t i = 0; i < files.size(); ++i) {
    if (resync) static_cast<void>(EnsureResynced(*files[i].file));
    // A failed read is pending and leaves zeros in the copy, which the check
    // reports on, as it always has.
    static_cast<void>(WholeFile(*files[i].file, found[i].copy, found[i].bytes, found[i].view));
    images.push_back(found[i].bytes);
  }
  std::vector<FileCheck> checks = JudgeImages(images, files);
  // The guards' marks must be read after the last byte judged, not before.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  for (size_t i = 0; i < files.size(); ++i) {
    if (!found[i].view.Torn()) continue;
    // The file was cut shorter under the view: what was judged past the new end
    // read as zeros. That is a read that failed, told as one.
    DataFile& file = *files[i].file;
    EngineOf(file).LastIoResult = kShortRead;
    ReportFileError(file.file, FaultKind::Read, kShortRead);
    checks[i] = UnreadableCheck(Outcome(file).ToString());
    checks[i].fault = Outcome(file);
  }
  return checks;
}

}  // namespace

FileCheck JudgeOpenFile(DataFile& file, CompareFunc compare, uint16_t minimumRecordSize,
                        Order order) {
  return JudgeOpenFilesAt({{&file, compare, minimumRecordSize, order}}, false).front();
}

FileCheck CheckTreeFile(DataFile& file, CompareFunc compare) {
  platform::ByteImage image;
  Status status = RequireOpen(file) ? ReadImage(file, image) : Outcome(file);
  if (!status.IsOk()) {
    FileCheck check = UnreadableCheck(status.ToString());
    check.fault = status;
    return check;
  }
  return CheckTreeImage(image, compare, 0);
}

size_t BeginUpdates(const std::vector<OpenTreeFile>& files) {
  size_t locked = 0;
  while (locked < files.size() && BeginUpdate(*files[locked].file, 0).IsOk()) ++locked;
  if (locked == files.size()) return locked;
  // A failed unlock has been reported; nothing was read.
  for (size_t i = locked; i-- > 0;) static_cast<void>(EndUpdate(*files[i].file));
  return locked;
}

void EndUpdates(const std::vector<OpenTreeFile>& files) {
  // A failed unlock has been reported; what was judged stands.
  for (size_t i = files.size(); i-- > 0;) static_cast<void>(EndUpdate(*files[i].file));
}

bool CheckOpenTreeFiles(const std::vector<OpenTreeFile>& files, std::vector<FileCheck>& checks,
                        std::vector<platform::ByteImage>* images) {
  checks.clear();
  if (BeginUpdates(files) != files.size()) return false;
  if (images == nullptr) {
    checks = JudgeOpenFilesAt(files, false);
    EndUpdates(files);
    return true;
  }
  // A snapshot is kept: the copies are judged, side by side. Inside the
  // brackets held here the reads take no lock, so they cannot be refused; a
  // failed read is pending and leaves zeros the check reports on.
  images->assign(files.size(), {});
  std::vector<std::span<const uint8_t>> copies;
  for (size_t i = 0; i < files.size(); ++i) {
    static_cast<void>(ReadFileImage(*files[i].file, (*images)[i]));
    copies.push_back((*images)[i]);
  }
  checks = JudgeImages(copies, files);
  EndUpdates(files);
  return true;
}

namespace {

// Judges the geometry of each file by path and opens those that pass into
// slots with access. checks[i] receives what stopped file i (its header
// fields when it passed); opened lists the files opened, with indexes their
// positions in files. With refusedCodes, a file that cannot be opened for
// writing is opened for reading only and judged all the same, so the caller
// can tell damage first, as a check before the open would; refusedCodes[i]
// keeps the DOS code of the refused open.
void OpenJudgeable(EngineState& engine, const std::vector<TreeFileSpec>& files,
                   platform::Access access, const std::vector<DataFile*>& slots,
                   std::vector<FileCheck>& checks, std::vector<size_t>& indexes,
                   std::vector<OpenTreeFile>& opened, std::vector<uint16_t>* refusedCodes) {
  checks.assign(files.size(), {});
  if (refusedCodes != nullptr) refusedCodes->assign(files.size(), 0);
  for (size_t i = 0; i < files.size(); ++i) {
    std::string fault;
    MarkDataFileClosed(engine, *slots[i]);
    uint16_t failedCode = 0;
    if (!PeekGeometry(engine, files[i].path, files[i].minimumRecordSize, checks[i], fault,
                      failedCode)) {
      checks[i] = UnreadableCheck(fault, failedCode);
      continue;
    }
    if (!fault.empty()) {
      checks[i].findings.push_back({FindingKind::Geometry, {}, fault});
      continue;
    }
    Status openStatus = OpenDataFile(engine, *slots[i], files[i].path, access);
    if (!openStatus.IsOk() && refusedCodes != nullptr && access == platform::Access::ReadWrite) {
      (*refusedCodes)[i] = DosCodeOf(openStatus);
      MarkDataFileClosed(engine, *slots[i]);
      openStatus = OpenDataFile(engine, *slots[i], files[i].path, platform::Access::ReadOnly);
    }
    if (!openStatus.IsOk()) {
      const uint16_t code = DosCodeOf(openStatus);
      checks[i] = UnreadableCheck("cannot be opened: " + std::string(platform::DosErrorName(code)) +
                                      " (" + platform::DosErrorText(code) + ")",
                                  code);
      continue;
    }
    indexes.push_back(i);
    opened.push_back({slots[i], files[i].compare, files[i].minimumRecordSize, files[i].order});
  }
}

// A file that was opened but not read because a header lock was refused.
FileCheck LockKeptCheck() {
  return UnreadableCheck("another process kept a header lock; not read",
                         platform::DosLockViolation);
}

}  // namespace

std::vector<FileCheck> CheckTreeFilesAt(EngineState& engine, const std::vector<TreeFileSpec>& files,
                                        std::vector<platform::ByteImage>* images) {
  std::vector<FileCheck> checks;
  std::vector<platform::ByteImage> bytes(files.size());
  std::vector<DataFile> open(files.size());
  std::vector<DataFile*> slots;
  for (DataFile& file : open) slots.push_back(&file);
  std::vector<size_t> ready;  // indexes of the files opened
  std::vector<OpenTreeFile> opened;
  // A check needs read access alone.
  OpenJudgeable(engine, files, platform::Access::ReadOnly, slots, checks, ready, opened, nullptr);
  std::vector<FileCheck> found;
  std::vector<platform::ByteImage> read;
  const bool allLocked = CheckOpenTreeFiles(opened, found, images != nullptr ? &read : nullptr);
  for (size_t k = 0; k < ready.size(); ++k) {
    const size_t i = ready[k];
    if (!allLocked) {
      checks[i] = LockKeptCheck();
      continue;
    }
    checks[i] = std::move(found[k]);
    if (images != nullptr) bytes[i] = std::move(read[k]);
  }
  for (DataFile& file : open) CloseDataFile(file);
  if (images != nullptr) *images = std::move(bytes);
  return checks;
}

RepairStart BeginRepairAt(EngineState& engine, const std::vector<TreeFileSpec>& files,
                          const std::vector<DataFile*>& slots) {
  RepairStart start;
  std::vector<size_t> ready;
  std::vector<OpenTreeFile> opened;
  OpenJudgeable(engine, files, platform::Access::ReadWrite, slots, start.checks, ready, opened,
                &start.refusedCodes);
  if (BeginUpdates(opened) != opened.size()) {
    for (size_t i : ready) start.checks[i] = LockKeptCheck();
    return start;
  }
  // As RepairAllocation does: the size others appended learnt first.
  std::vector<FileCheck> judged = JudgeOpenFilesAt(opened, true);
  for (size_t k = 0; k < ready.size(); ++k) start.checks[ready[k]] = std::move(judged[k]);
  start.held = ready.size() == files.size() &&
               std::all_of(start.refusedCodes.begin(), start.refusedCodes.end(),
                           [](uint16_t code) { return code == 0; });
  // With a file left out, or one open for reading only, nothing is mended:
  // the others were only judged.
  if (!start.held) EndUpdates(opened);
  return start;
}

FileCheck CheckTreeFileAt(EngineState& engine, const platform::Text& path, CompareFunc compare,
                          uint16_t minimumRecordSize, platform::ByteImage* image) {
  std::vector<platform::ByteImage> images;
  FileCheck check = CheckTreeFilesAt(engine, {{path, compare, minimumRecordSize}}, &images).front();
  if (image != nullptr) *image = std::move(images.front());
  return check;
}

}  // namespace datafile
