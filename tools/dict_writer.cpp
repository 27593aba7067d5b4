/*
 * Gathers record types and sets through chained calls, then flattens them into index-linked tables
 * and encodes those in one pass. Sets are held by name until bytes() runs, which resolves names to
 * positions in the record list, so a set may be declared before its record types. write() calls
 * bytes() and stores the result. Since bytes() changes no member, it can be called repeatedly, or
 * between further additions.
 */
#include "tools/dict_writer.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "engine/layout.h"

namespace tools {

DictWriter& DictWriter::record(const std::string& name, std::vector<FieldSpec> fields) {
  records_.push_back(RecordSpec{name, std::move(fields)});
  return *this;
}

DictWriter& DictWriter::set(const std::string& owner, const std::string& member, bool sorted,
                            std::uint16_t sort_field) {
  sets_.push_back(SetSpec{owner, member, sorted, sort_field});
  return *this;
}

namespace {

// The position found is the record type number stored in the references. With duplicate names the
// first one wins; -1 equals no position, so the chain loops pass over a set whose name is unknown.
int index_of(const std::vector<RecordSpec>& records, const std::string& name) {
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].name == name) return static_cast<int>(i);
  return -1;
}

// Zero fills the whole field first, so the bytes after a short name are fixed. At most size - 1
// characters are copied, which leaves a terminating NUL even when a long name is cut.
void copy_name(char* dst, std::size_t size, const std::string& name) {
  std::memset(dst, 0, size);
  std::memcpy(dst, name.data(), std::min(name.size(), size - 1));
}

}  // namespace

std::vector<unsigned char> DictWriter::bytes() const {
  using namespace engine;
  const std::size_t n = records_.size();
  std::vector<RecordDesc> rds(n);
  std::vector<FieldDesc> fds;
  std::vector<OwnerRef> ors;
  std::vector<MemberRef> mrs;

  for (std::size_t i = 0; i < n; ++i) {
    RecordDesc& r = rds[i];
    r = RecordDesc{};
    copy_name(r.name, sizeof r.name, records_[i].name);
    // Taken before this type's fields are appended: types with 3 and 2 fields start at 0 and 3.
    r.first_field = static_cast<std::uint16_t>(fds.size());
    r.field_count = static_cast<std::uint16_t>(records_[i].fields.size());
    unsigned length = 0;
    for (const FieldSpec& fs : records_[i].fields) {
      FieldDesc f{};
      f.type = fs.type;
      f.length = fs.length;
      copy_name(f.name, sizeof f.name, fs.name);
      f.key_number = fs.key_number;
      f.flags = fs.keyed ? kFieldKeyed : 0;
      fds.push_back(f);
      length += fs.length;
    }
    r.data_length = static_cast<std::uint16_t>(length);
  }

  // Chains: each record type's MemberRefs (sets it owns) and OwnerRefs (sets
  // it belongs to) stand together, in the order the sets were declared.
  for (std::size_t i = 0; i < n; ++i) {
    rds[i].first_member_ref = static_cast<std::uint16_t>(mrs.size());
    for (const SetSpec& s : sets_) {
      if (index_of(records_, s.owner) != static_cast<int>(i)) continue;
      MemberRef m{};
      m.record_type = static_cast<std::uint16_t>(index_of(records_, s.member));
      m.sort_field = s.sort_field;
      m.flags = s.sorted ? kMemberSorted : 0;
      mrs.push_back(m);
      ++rds[i].member_ref_count;
    }
    // Only this type's entries lie from its first reference to the end of the vector at this
    // point, so the walk links just them. Entries 2, 3 and 4 get next 3, 4 and 0; 0 can end a
    // chain because no entry ever follows itself into index 0.
    for (std::size_t k = rds[i].first_member_ref; k < mrs.size(); ++k)
      mrs[k].next = static_cast<std::uint16_t>(k + 1 < mrs.size() ? k + 1 : 0);
    rds[i].first_owner_ref = static_cast<std::uint16_t>(ors.size());
    for (const SetSpec& s : sets_) {
      if (index_of(records_, s.member) != static_cast<int>(i)) continue;
      OwnerRef o{};
      o.record_type = static_cast<std::uint16_t>(index_of(records_, s.owner));
      ors.push_back(o);
      ++rds[i].owner_ref_count;
    }
    for (std::size_t k = rds[i].first_owner_ref; k < ors.size(); ++k)
      ors[k].next = static_cast<std::uint16_t>(k + 1 < ors.size() ? k + 1 : 0);
    // With no references, the start noted above is merely where a later type's chain would begin,
    // so it is reset to 0.
    if (rds[i].member_ref_count == 0) rds[i].first_member_ref = 0;
    if (rds[i].owner_ref_count == 0) rds[i].first_owner_ref = 0;
  }

  DictHeader h{};
  h.record_count = static_cast<std::uint16_t>(n);
  h.owner_ref_count = static_cast<std::uint16_t>(ors.size());
  h.member_ref_count = static_cast<std::uint16_t>(mrs.size());
  h.field_count = static_cast<std::uint16_t>(fds.size());
  copy_name(h.file_prefix, sizeof h.file_prefix, prefix_);

  // The order of the encoding loops below is the file layout: header, records, owner references,
  // member references, fields. This size must count the same sections, since encode() writes
  // through a bare pointer.
  std::vector<unsigned char> out(kDictHeaderSize + n * kRecordDescSize +
                                 ors.size() * kOwnerRefSize + mrs.size() * kMemberRefSize +
                                 fds.size() * kFieldDescSize);
  unsigned char* p = out.data();
  encode(h, p);
  p += kDictHeaderSize;
  for (const RecordDesc& r : rds) {
    encode(r, p);
    p += kRecordDescSize;
  }
  for (const OwnerRef& o : ors) {
    encode(o, p);
    p += kOwnerRefSize;
  }
  for (const MemberRef& m : mrs) {
    encode(m, p);
    p += kMemberRefSize;
  }
  for (const FieldDesc& f : fds) {
    encode(f, p);
    p += kFieldDescSize;
  }
  return out;
}

bool DictWriter::write(const std::string& host_path) const {
  std::vector<unsigned char> b = bytes();
  std::FILE* f = std::fopen(host_path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  // fclose comes first in the expression so that the file is closed even after a short write; its
  // result counts because buffered data may fail only then.
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

}  // namespace tools
