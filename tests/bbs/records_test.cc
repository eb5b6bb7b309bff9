// Record accessors: every field at its offset, little-endian; texts cut to their
// field and the bytes after them kept; no read past the record buffer.
#include "bbs/records.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using platform::Text;

TEST(Records, UserFieldsAtTheirOffsets) {
  bbs::UserRecord r;
  // The fill makes a byte that no setter wrote recognisable, which the check of the unnamed bytes
  // below relies on.
  r.bytes.fill(0xCC);
  r.SetRealName("JOHN DOE");
  r.SetAliasName("NIGHT HAWK");
  r.SetFirstCallDate({95, 6, 5});
  r.SetLastCallDate({3, 12, 25});
  // Four different bytes, so a swapped order would show: 0x04 must land at 82 and 0x01 at 85.
  r.SetTotalCalls(0x01020304);
  r.SetLocation("SPRINGFIELD, IL");
  r.SetSystemType("IBM PC");
  r.SetPhoneNumber("217-555-0100");
  r.SetAccessLevel1(-2);
  r.SetAccessLevel2(0x1234);
  r.SetUploadedKb(-5);
  r.SetDownloadedKb(0x7F000001);

  const auto& b = r.bytes;
  // A text is a length byte followed by its characters: 8 for JOHN DOE at 17, then the J at 18.
  EXPECT_EQ(b[17], 8);
  EXPECT_EQ(b[18], 'J');
  EXPECT_EQ(b[43], 10);
  EXPECT_EQ(b[44], 'N');
  EXPECT_EQ(b[74], 95);
  EXPECT_EQ(b[76], 5);
  EXPECT_EQ(b[77], 3);
  EXPECT_EQ(b[79], 25);
  EXPECT_EQ(b[82], 0x04);
  EXPECT_EQ(b[85], 0x01);
  EXPECT_EQ(b[86], 15);
  EXPECT_EQ(b[107], 6);
  EXPECT_EQ(b[123], 12);
  // Low byte first, -2 in 16 bits is 0xFFFE, so 0xFE comes before 0xFF.
  EXPECT_EQ(b[206], 0xFE);
  EXPECT_EQ(b[207], 0xFF);
  EXPECT_EQ(b[208], 0x34);
  EXPECT_EQ(b[209], 0x12);
  EXPECT_EQ(b[220], 0xFB);
  EXPECT_EQ(b[223], 0xFF);
  EXPECT_EQ(b[228], 0x01);
  EXPECT_EQ(b[231], 0x7F);
  // Unnamed bytes are not touched.
  for (int at : {9, 16, 69, 73, 80, 81, 210, 219, 224, 227, 232, 255}) {
    // These offsets lie in the gaps around the fields: the alias has its length at 43 and 25
    // characters up to 68, so 69 is the first byte after it.
    EXPECT_EQ(b[at], 0xCC) << at;
  }

  EXPECT_EQ(r.RealName().Str(), "JOHN DOE");
  EXPECT_EQ(r.AliasName().Str(), "NIGHT HAWK");
  EXPECT_EQ(r.FirstCallDate().Day, 5);
  EXPECT_EQ(r.LastCallDate().Month, 12);
  EXPECT_EQ(r.TotalCalls(), 0x01020304);
  EXPECT_EQ(r.Location().Str(), "SPRINGFIELD, IL");
  EXPECT_EQ(r.SystemType().Str(), "IBM PC");
  EXPECT_EQ(r.PhoneNumber().Str(), "217-555-0100");
  // The sign has to survive the two bytes; read as unsigned they would give 65534.
  EXPECT_EQ(r.AccessLevel1(), -2);
  EXPECT_EQ(r.AccessLevel2(), 0x1234);
  EXPECT_EQ(r.UploadedKb(), -5);
  EXPECT_EQ(r.DownloadedKb(), 0x7F000001);
}

TEST(Records, TextsCutToTheirFields) {
  struct {
    int offset;
    int length;  // what a 100-character text keeps
    void (*set)(bbs::UserRecord&, const Text&);
  } cases[] = {
      {17, 25, [](bbs::UserRecord& r, const Text& t) { r.SetRealName(t); }},
      {43, 25, [](bbs::UserRecord& r, const Text& t) { r.SetAliasName(t); }},
      {86, 20, [](bbs::UserRecord& r, const Text& t) { r.SetLocation(t); }},
      {107, 15, [](bbs::UserRecord& r, const Text& t) { r.SetSystemType(t); }},
      {123, 82, [](bbs::UserRecord& r, const Text& t) { r.SetPhoneNumber(t); }},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh record, because the byte checked after one field can be the length
    // byte of the next, as 107 is after the location.
    bbs::UserRecord r;
    r.bytes.fill(0xCC);
    c.set(r, Text(std::string(100, 'X')));
    EXPECT_EQ(r.bytes[c.offset], c.length) << c.offset;
    EXPECT_EQ(r.bytes[c.offset + c.length], 'X') << c.offset;
    // For the real name, 17 + 25 + 1 is 43, the alias's length byte: one character too many would
    // corrupt the alias.
    EXPECT_EQ(r.bytes[c.offset + c.length + 1], 0xCC) << c.offset;
  }
}

TEST(Records, ShorterTextKeepsTheBytesAfterIt) {
  bbs::AliasRecord r;
  r.SetAliasName("ABCDEFGHIJ");
  r.SetAliasName("XY");
  EXPECT_EQ(r.AliasName().Str(), "XY");
  // Only the length and two characters were rewritten, so C to J stay at 46 to 53.
  EXPECT_EQ(r.bytes[46], 'C');
  EXPECT_EQ(r.bytes[53], 'J');
  r.SetAliasName("");
  EXPECT_TRUE(r.AliasName().Empty());
  EXPECT_EQ(r.bytes[44], 'X');
}

TEST(Records, GetTextFieldStaysInsideTheBuffer) {
  // Under the address sanitizer a read past the array would fail this test.
  auto record = std::make_unique<std::array<uint8_t, bbs::RecordBufferSize>>();
  record->fill('Z');
  (*record)[250] = 255;
  // The length claims 255 characters, but only bytes 251 to 255 remain, hence five.
  EXPECT_EQ(bbs::GetTextField(record->data(), 250).Str(), "ZZZZZ");
  (*record)[255] = 200;
  EXPECT_TRUE(bbs::GetTextField(record->data(), 255).Empty());
  // The limit of 25 would admit all seven characters; the three bytes left after 252 cut the text
  // to ABC, and the stored length must say 3.
  bbs::SetTextField(record->data(), 252, Text("ABCDEFG"), 25);
  EXPECT_EQ((*record)[252], 3);
  EXPECT_EQ((*record)[255], 'C');
  // Offsets outside the buffer name no field: nothing is read or written.
  const auto before = *record;
  for (int offset : {-1, bbs::RecordBufferSize}) {
    EXPECT_TRUE(bbs::GetTextField(record->data(), offset).Empty()) << offset;
    bbs::SetTextField(record->data(), offset, Text("ABC"), 25);
    EXPECT_EQ(*record, before) << offset;
  }
}

}  // namespace
