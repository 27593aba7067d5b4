// The byte form of one line of the node's message file, built from the
// held file in file_rec and the recipient in recipient_rec.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos.h"

namespace app {

// Which user name comes first on the line.
enum class NoticeOrder { UploaderFirst, RecipientFirst };

// "code BS name BS name BS mm/dd/yy BS hh:mm BS file BS text1 BS text2 BS"
// and a "\n" (written as CR LF by the text append).  Every text field is
// taken up to its NUL or its whole width, never further.
std::string notice_line(std::int16_t code, NoticeOrder order, const dos::Date& date,
                        const dos::Time& time);

}  // namespace app
