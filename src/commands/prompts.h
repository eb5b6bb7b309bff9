// Screen and key helpers the alias commands share: the name entry field, the
// SORRY!/CONGRATULATIONS! message lines and the key waits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bbs/alias_ops.h"
#include "bbs/records.h"
#include "platform/text.h"

namespace commands {

using platform::Text;

// Colours of the command screens.
enum : uint8_t {
  kBlack = 0,
  kBlue = 1,
  kGreen = 2,
  kCyan = 3,
  kRed = 4,
  kLightGrey = 7,
  kLightGreen = 10,
  kLightCyan = 11,
  kLightRed = 12,
  kYellow = 14,
  kWhite = 15,
};

// Blanks rows 3 to 19 and writes the command's banner centred on row 3 in (15, 4).
void DrawBanner(std::string_view banner);

// A 25-character name field at (column, row) starting from start: the prompt
// pattern on FieldText, then FieldText trimmed of blanks and cut to 25.
Text EnterName(uint8_t column, uint8_t row, const Text& start = Text());

// "Enter User Name :" on row 5 and its field at column 19, trimmed and cut.
Text AskUserName();
// "Enter Alias Name :" on row 5 and its field at column 20; the alias exactly as
// typed (blanks around it are part of the search).
Text AskAliasAsTyped();

// FindUser into SharedUser; when there is no such user, the SORRY! line on row 7
// and a key wait on row 9, and false.
bool FindTypedUser(bbs::Installation& installation, const Text& name);

// A question such as "Are you sure (yes/No) :" at (column, row): open, first,
// "/", second and close, the two answers in highlight, the rest in fore.
void WriteQuestion(uint8_t column, uint8_t row, uint8_t fore, uint8_t highlight,
                   std::string_view open, std::string_view first, std::string_view second,
                   std::string_view close);

// Reads one key, upper-cased, into LastKey and returns it. An extended key is
// read whole (0, then its code) and returns 0, so its second code can never be
// taken for a letter by this or a later key read.
uint8_t ReadCommandKey();

// head in (headFore, 0) at column 1 of row, then detail in (15, 0) and, when
// endLine, a line end.
void WriteMessage(uint8_t row, uint8_t headFore, std::string_view head, std::string_view detail,
                  bool endLine = true);
void WriteSorry(uint8_t row, std::string_view detail, bool endLine = true);
// " (DOS error n)." after the text of a failed file or printer operation.
std::string DosErrorText(uint16_t error);

// "Press Any Key To Continue" in (fore, 0) at column of row (a line end after it
// when endLine), then waits for one key.
void PressAnyKey(uint8_t row, bool endLine = false, uint8_t column = 1, uint8_t fore = kCyan);

// The end of Add or Change once the BBS layer has tried to store the alias, on
// row 9 with the key wait on row 11: head (in headFore) and detail when outcome is
// success, "This user does NOT exist!" when the user's record no longer holds the
// user, refusal after SORRY! for an alias that could not be stored.
void ShowAliasStored(bbs::AliasOutcome outcome, bbs::AliasOutcome success, uint8_t headFore,
                     std::string_view head, std::string_view detail, std::string_view refusal);

}  // namespace commands
