// The node's message file "VMESSAGE." + node: one line per notice, appended.
#pragma once

#include <cstdint>

namespace app {

// Both take the file's fields from file_rec and the recipient's name from
// recipient_rec; they differ in the order of the two names.
void write_notice_uploader_first(std::int16_t code);
void write_notice_recipient_first(std::int16_t code);

}  // namespace app
