// Byte-by-byte layout of data files for tests (see fixture.h).
#include "fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fixture {

// Builds tree files and a configuration as byte vectors and writes them to disk. Records are
// appended to a TreeFile first; LinkTree and ChainFree then write links and status into them and
// set root, nodeCount and freeHead, and Lay copies header and records into one image, so linking
// has to come before laying. The Put and Get helpers store low bytes first and go through at(), so
// an offset outside the vector throws instead of spoiling memory.
void PutU16(Bytes& b, size_t at, uint16_t v) {
  b.at(at) = v & 0xFF;
  b.at(at + 1) = v >> 8;
}

void PutU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = (v >> (8 * i)) & 0xFF;
}

uint16_t GetU16(const Bytes& b, size_t at) {
  return b.at(at) | (b.at(at + 1) << 8);
}

uint32_t GetU32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b.at(at + i)) << (8 * i);
  return v;
}

// Longer text is cut: with width 26, 30 characters are stored as length 25. Bytes behind a short
// text keep their old filler. width must be at least 1, because width - 1 is unsigned and would
// wrap.
void PutText(Bytes& b, size_t at, const std::string& text, size_t width) {
  size_t n = text.size() < width - 1 ? text.size() : width - 1;
  b.at(at) = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) b.at(at + 1 + i) = static_cast<uint8_t>(text[i]);
}

std::string GetText(const Bytes& b, size_t at) {
  size_t n = b.at(at);
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(b.at(at + 1 + i)));
  return s;
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives the same empty result as an empty one; FileExists tells
  // them apart.
  if (!in) return {};
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  return std::filesystem::exists(path);
}

int32_t TreeFile::AddRecord(uint8_t filler) {
  Bytes r(recordSize, filler);
  r[0] = 0;
  PutU32(r, 1, 0);
  PutU32(r, 5, 0);
  records.push_back(r);
  // The size after the push is the number, so records count from 1 and 0 stays free to mean "no
  // link".
  return static_cast<int32_t>(records.size());
}

namespace {

// Exact byte order of length-prefixed texts.
int CompareKeys(const Bytes& a, const Bytes& b, size_t at) {
  std::string x = GetText(a, at), y = GetText(b, at);
  size_t n = x.size() < y.size() ? x.size() : y.size();
  for (size_t i = 0; i < n; ++i) {
    // Compared unsigned: where char is signed, bytes from 0x80 up would otherwise sort before
    // ASCII.
    uint8_t p = static_cast<uint8_t>(x[i]), q = static_cast<uint8_t>(y[i]);
    if (p != q) return p < q ? -1 : 1;
  }
  if (x.size() == y.size()) return 0;
  // A prefix sorts first, as "ANN" before "ANNA".
  return x.size() < y.size() ? -1 : 1;
}

}  // namespace

void TreeFile::LinkTree(const std::vector<int32_t>& order, size_t keyOffset) {
  root = 0;
  nodeCount = 0;
  for (int32_t n : order) {
    Bytes& rec = Record(n);
    // Each record enters as a leaf, so links from an earlier layout must not survive. For keys M,
    // C, T in records 1, 2, 3, record 1 ends with 2 at byte 1 and 3 at byte 5.
    PutU32(rec, 1, 0);
    PutU32(rec, 5, 0);
    if (root == 0) {
      root = n;
      ++nodeCount;
      continue;
    }
    int32_t cur = root;
    for (;;) {
      Bytes& c = Record(cur);
      int cmp = CompareKeys(rec, c, keyOffset);
      if (cmp == 0) throw std::runtime_error("duplicate key in fixture tree");
      size_t link = cmp < 0 ? 1 : 5;
      int32_t next = static_cast<int32_t>(GetU32(c, link));
      if (next == 0) {
        PutU32(c, link, static_cast<uint32_t>(n));
        break;
      }
      cur = next;
    }
    ++nodeCount;
  }
}

void TreeFile::ChainFree(const std::vector<int32_t>& order) {
  int32_t next = freeHead;
  // Walks backwards so that each record can store the number of its successor. With freeHead 0 and
  // order {2, 5}, record 5 gets 0, record 2 gets 5, and freeHead becomes 2.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Bytes& rec = Record(*it);
    rec[0] = 255;
    // The free link covers bytes 2 to 5 and so overwrites parts of both tree links; a record still
    // in the tree must not be chained.
    PutU32(rec, 2, static_cast<uint32_t>(next));
    next = *it;
  }
  freeHead = next;
}

Bytes TreeFile::Lay() const {
  Bytes out(static_cast<size_t>(firstRecordOffset) + records.size() * recordSize, 0);
  PutU16(out, 0, headerWord0);
  PutU16(out, 2, recordSize);
  PutU32(out, 4, static_cast<uint32_t>(firstRecordOffset));
  PutU32(out, 8, static_cast<uint32_t>(freeHead));
  // The tree fields fill bytes 12 to 23. With an earlier first record they are left out, since the
  // records would overlap them.
  if (firstRecordOffset >= 24) {
    PutU32(out, 12, static_cast<uint32_t>(root));
    PutU32(out, 16, treeWord4);
    PutU32(out, 20, static_cast<uint32_t>(nodeCount));
  }
  for (size_t i = 0; i < records.size(); ++i) {
    std::copy(records[i].begin(), records[i].end(),
              out.begin() + static_cast<std::ptrdiff_t>(firstRecordOffset + i * recordSize));
  }
  return out;
}

Bytes ConfigBytes(const ConfigSpec& layout) {
  Bytes b(6858, 0);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);  // carried bytes
  PutU16(b, 57, static_cast<uint16_t>(layout.nodeNumber));
  PutU16(b, 59, static_cast<uint16_t>(layout.nodeCount));
  PutU16(b, 61, static_cast<uint16_t>(layout.version));
  PutText(b, 155, layout.dataPath, 46);
  PutText(b, 201, layout.chatPath, 46);
  b[811] = layout.dateFormat;
  b[816] = layout.waitMethod;
  // Resizing comes last so that the fields above always fit; a smaller size cuts the tail off, a
  // larger one adds zeros.
  b.resize(layout.size, 0);
  return b;
}

TreeFile UserTree(const BbsSpec& layout) {
  TreeFile t;
  t.recordSize = layout.userRecordSize;
  t.firstRecordOffset = layout.userFirstRecordOffset;
  std::vector<int32_t> linked, freed;
  for (const UserSpec& u : layout.users) {
    // The size is read before the append, so fillers run from 0x30 to 0x6F and repeat after 64
    // records, which tells neighbours apart.
    int32_t n = t.AddRecord(static_cast<uint8_t>(0x30 + t.records.size() % 64));
    Bytes& r = t.Record(n);
    r[0] = u.status;
    PutText(r, 17, u.realName, 26);
    PutText(r, 43, u.aliasName, 26);
    for (int i = 0; i < 3; ++i) {
      r[74 + i] = u.first[i];
      r[77 + i] = u.last[i];
    }
    PutU32(r, 82, static_cast<uint32_t>(u.totalCalls));
    PutText(r, 86, u.location, 21);
    PutText(r, 107, u.systemType, 16);
    PutText(r, 123, u.phone, 83);
    PutU16(r, 206, static_cast<uint16_t>(u.access1));
    PutU16(r, 208, static_cast<uint16_t>(u.access2));
    PutU32(r, 220, static_cast<uint32_t>(u.uploadedKb));
    PutU32(r, 228, static_cast<uint32_t>(u.downloadedKb));
    // Any status other than 0 and 255 leaves the record in the file but in neither the tree nor
    // the free list.
    if (u.status == 0) linked.push_back(n);
    if (u.status == 255) freed.push_back(n);
  }
  // Ordered by the real name at 17, so two users of status 0 with the same real name make LinkTree
  // throw.
  t.LinkTree(linked, 17);
  t.ChainFree(freed);
  return t;
}

TreeFile AliasTree(const BbsSpec& layout) {
  TreeFile t;
  t.recordSize = layout.aliasRecordSize;
  t.firstRecordOffset = layout.aliasFirstRecordOffset;
  std::vector<int32_t> linked, freed;
  for (const AliasSpec& a : layout.aliases) {
    int32_t n = t.AddRecord(static_cast<uint8_t>(0x60 + t.records.size() % 32));
    Bytes& r = t.Record(n);
    r[0] = a.status;
    PutText(r, 17, a.realName, 26);
    PutText(r, 43, a.aliasName, 26);
    if (a.status == 0) linked.push_back(n);
    if (a.status == 255) freed.push_back(n);
  }
  // Ordered by the alias at 43: one real name may have several aliases, but an alias of status 0
  // must be unique.
  t.LinkTree(linked, 43);
  t.ChainFree(freed);
  return t;
}

void WriteBbs(const std::string& dir, const BbsSpec& layout) {
  WriteFileBytes(dir + "/CONFIG.SL2", ConfigBytes(layout.config));
  if (layout.writeNodes) WriteFileBytes(dir + "/NODES.SL2", Bytes());
  UserTree(layout).Write(dir + "/USER.SL2");
  AliasTree(layout).Write(dir + "/ALIAS.SL2");
}

TempDir::TempDir(bool chdirInto) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwick-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp replaces the X characters in place, hence the writable, null-terminated copy.
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  if (chdirInto) {
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Leaves the folder before removing it. Both calls take an error code, so the destructor does
  // not throw on a file system error.
  if (!previous_.empty()) std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace fixture
