// Placeholder until the message file lands.
#include "app/notices.h"

namespace app {
void write_notice_uploader_first(std::int16_t) {}
void write_notice_recipient_first(std::int16_t) {}
}  // namespace app
