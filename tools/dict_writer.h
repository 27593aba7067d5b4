// Builds dictionary files: record types with their fields and keys, and the
// sets between them, laid out in the dictionary's byte format.  Record types
// are written in the order they are added; add them sorted by name (the
// engine's lookup depends on it) unless a damaged dictionary is wanted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

struct FieldSpec {
  std::string name;
  std::uint8_t type;  // one of engine::field_type's codes (engine/layout.h)
  std::uint16_t length;
  bool keyed = false;
  std::uint16_t key_number = 0;
};

struct RecordSpec {
  std::string name;
  std::vector<FieldSpec> fields;
};

struct SetSpec {
  std::string owner;
  std::string member;
  bool sorted = false;
  std::uint16_t sort_field = 0;  // ordinal among the member's fields
};

class DictWriter {
 public:
  explicit DictWriter(std::string prefix = "VL01") : prefix_(std::move(prefix)) {}

  DictWriter& record(const std::string& name, std::vector<FieldSpec> fields);
  DictWriter& set(const std::string& owner, const std::string& member, bool sorted = false,
                  std::uint16_t sort_field = 0);

  // The dictionary's bytes.
  std::vector<unsigned char> bytes() const;
  // Write them to a host path; false when the file cannot be written.
  bool write(const std::string& host_path) const;

 private:
  std::string prefix_;
  std::vector<RecordSpec> records_;
  std::vector<SetSpec> sets_;
};

}  // namespace tools
