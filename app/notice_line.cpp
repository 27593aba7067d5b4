#include "app/notice_line.h"

#include <cstring>

#include "app/schema.h"

namespace app {

namespace {

struct Text {
  std::size_t length;
  const char* bytes;
};

Text field(const unsigned char* rec, int off, int width) {
  return Text{text_length(rec, off, width), reinterpret_cast<const char*>(rec + off)};
}

// The line is put together piece by piece in a buffer wide enough for its
// widest form: a code of six characters, 2 x 31 + 13 + 2 x 61 text bytes,
// a date and a time of at most five numbers of eleven characters, nine
// separators and the line end.
class Line {
 public:
  void text(const Text& t) {
    std::memcpy(at_, t.bytes, t.length);
    at_ += t.length;
  }
  void mark(char c) { *at_++ = c; }
  // value as printf's "%d" gives it (min_digits 1), or "%02d" (2): a minus
  // sign, then the digits, zeros before them to make min_digits
  // characters with the sign.
  void number(int value, int min_digits) {
    char digits[12];
    int n = 0;
    // The magnitude as unsigned, so that the most negative int has one.
    unsigned magnitude = value < 0 ? 0u - unsigned(value) : unsigned(value);
    do {
      digits[n++] = char('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    int width = n;
    if (value < 0) {
      mark('-');
      ++width;
    }
    for (; width < min_digits; ++width) mark('0');
    while (n > 0) mark(digits[--n]);
  }
  std::string str() const { return std::string(buf_, std::size_t(at_ - buf_)); }

 private:
  char buf_[384];
  char* at_ = buf_;
};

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

  // "%d\b%s\b%s\b%02d/%02d/%02d\b%02d:%02d\b%s\b%s\b%s\b\n"
  Line line;
  line.number(code, 1);
  line.mark('\b');
  line.text(first);
  line.mark('\b');
  line.text(second);
  line.mark('\b');
  line.number(date.month, 2);
  line.mark('/');
  line.number(date.day, 2);
  line.mark('/');
  line.number(date.year - 1900, 2);
  line.mark('\b');
  line.number(time.hour, 2);
  line.mark(':');
  line.number(time.minute, 2);
  line.mark('\b');
  line.text(file);
  line.mark('\b');
  line.text(text1);
  line.mark('\b');
  line.text(text2);
  line.mark('\b');
  line.mark('\n');
  return line.str();
}

}  // namespace app
