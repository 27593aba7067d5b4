// The USERS record's conversions (dates, names) and the whole-record reader.
#include <cstring>

#include "app/schema.h"
#include "app/users.h"
#include "app/users_file.h"

namespace app {

namespace {

// The decimal number in exactly two characters: leading blanks skipped, a
// character that is not a digit ends it, no digits give 0.
int two_digit_part(const unsigned char* p) {
  // " 7" and "7 " both give 7, while "x7" gives 0.
  int i = 0;
  while (i < 2 && p[i] == ' ') ++i;
  int value = 0;
  for (; i < 2 && p[i] >= '0' && p[i] <= '9'; ++i) value = value * 10 + (p[i] - '0');
  return value;
}

unsigned char ascii_upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

}  // namespace

std::int32_t convert_date(const unsigned char* yymmdd) {
  int yy = two_digit_part(yymmdd);
  int mm = two_digit_part(yymmdd + 2);
  int dd = two_digit_part(yymmdd + 4);
  // Years 80 to 99 belong to the 1900s, 00 to 79 to the 2000s: "991231" gives 19991231. A blank
  // date gives 20000000, which freshen_users skips as no activity.
  std::int32_t year = yy < 80 ? 2000 + yy : 1900 + yy;
  return year * 10000 + mm * 100 + dd;
}

void form_user_name(const unsigned char* user_name, unsigned char* name31) {
  // The name up to its first NUL, trailing blanks left out, upper-cased;
  // a NUL after it, then blanks up to byte 30: what pad_user_name makes of
  // it.
  int n = 0;
  while (n < usersfile::kUserNameWidth && user_name[n] != 0) ++n;
  while (n > 0 && user_name[n - 1] == ' ') --n;
  for (int i = 0; i < n; ++i) name31[i] = ascii_upper(user_name[i]);
  name31[n] = 0;
  std::memset(name31 + n + 1, ' ', std::size_t(users::kNameWidth - 1 - n));
}

// Gives equal names equal bytes, whatever padding they came with, so they match as keys. "BOB"
// gets its NUL at index 3 and blanks after it; an all-blank name becomes a NUL at index 0, then
// blanks.
void pad_user_name(unsigned char* name31) {
  int k = users::kNameWidth - 1;
  while (k >= 0 && (name31[k] == 0 || name31[k] == ' ')) {
    name31[k] = 0;
    --k;
  }
  for (int i = k + 2; i < users::kNameWidth; ++i) name31[i] = ' ';
}

bool UsersReader::fill() {
  if (block_end_ - block_start_ >= kUsersRecordSize) return true;
  // The record handed out last lies in the block that is about to be
  // refilled: it is kept aside.
  if (current_ != record_) {
    std::memcpy(record_, current_, sizeof record_);
    current_ = record_;
  }
  if (ended_) return false;
  const std::size_t left = block_end_ - block_start_;
  std::memmove(block_, block_ + block_start_, left);
  block_start_ = 0;
  block_end_ = left;
  while (block_end_ < sizeof block_) {
    const long got = dos::read_file(file_, block_ + block_end_, sizeof block_ - block_end_);
    if (got <= 0) {
      if (got < 0) failed_ = true;  // an error, not the end
      ended_ = true;
      break;
    }
    block_end_ += static_cast<std::size_t>(got);
  }
  return block_end_ - block_start_ >= kUsersRecordSize;
}

bool UsersReader::next() {
  if (!fill()) return false;
  const unsigned char* incoming = block_ + block_start_;
  block_start_ += kUsersRecordSize;
  if (position_ >= kMaxUsersPosition) {
    dos::outf("\nUSERS file holds more than %u records; only the first %u are used.\n",
              kMaxUsersPosition, kMaxUsersPosition);
    return false;
  }
  ++position_;
  current_ = incoming;
  if (--progress_ == 0) {
    dos::out(".");
    progress_ = 10;
  }
  return true;
}

}  // namespace app
