// The A_PEOPLE record type of the engine tests: Name (text 20, key 0), Age
// (unsigned 16, key 1), Note (text 10, no key); builders of its records and
// key values, and the readers of its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/dict_writer.h"

namespace testing_support::people {

using Bytes = std::vector<unsigned char>;

constexpr const char* kRec = "A_PEOPLE";
constexpr std::size_t kDataLength = 20 + 2 + 10;

// The fields of A_PEOPLE, for DictWriter::record.
std::vector<tools::FieldSpec> fields();

Bytes person(const std::string& name, std::uint16_t age, const std::string& note = "");
Bytes name_value(const std::string& name);
Bytes age_value(std::uint16_t age);
// The text of an n-byte field: up to its NUL, or all n bytes.
std::string text_at(const unsigned char* p, std::size_t n);
std::string note_of(const Bytes& d);

}  // namespace testing_support::people
