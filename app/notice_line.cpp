#include "app/notice_line.h"

#include <cstdio>

#include "app/schema.h"

namespace app {

namespace {

struct Text {
  int length;
  const char* bytes;
};

Text field(const unsigned char* rec, int off, int width) {
  return Text{static_cast<int>(text_length(rec, off, width)),
              reinterpret_cast<const char*>(rec + off)};
}

}  // namespace

std::string notice_line(std::int16_t code, NoticeOrder order, const dos::Date& date,
                        const dos::Time& time) {
  const Text uploader = field(file_rec, files::kUploader, files::kUploaderWidth);
  const Text recipient = field(recipient_rec, recipients::kDnloader, recipients::kDnloaderWidth);
  const Text file = field(file_rec, files::kFile, files::kFileWidth);
  const Text text1 = field(file_rec, files::kText1, files::kText1Width);
  const Text text2 = field(file_rec, files::kText2, files::kText2Width);
  const Text& first = order == NoticeOrder::UploaderFirst ? uploader : recipient;
  const Text& second = order == NoticeOrder::UploaderFirst ? recipient : uploader;

  // Widest line: six-digit code, 2 x 31 + 13 + 2 x 61 text bytes, a date of
  // at most 3 x 11 digits, the time, nine separators and the line end.
  char line[384];
  int n = std::snprintf(line, sizeof line,
                        "%d\b%.*s\b%.*s\b%02d/%02d/%02d\b%02d:%02d\b%.*s\b%.*s\b%.*s\b\n", code,
                        first.length, first.bytes, second.length, second.bytes, date.month,
                        date.day, date.year - 1900, time.hour, time.minute, file.length, file.bytes,
                        text1.length, text1.bytes, text2.length, text2.bytes);
  if (n < 0) return std::string();
  if (static_cast<std::size_t>(n) >= sizeof line) n = static_cast<int>(sizeof line) - 1;
  return std::string(line, static_cast<std::size_t>(n));
}

}  // namespace app
