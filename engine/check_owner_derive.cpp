/*
 * Plans repairs of owner blocks without writing to a file. derive_owner_links picks the sets that
 * can be judged; derive_set groups the live members of one set by the owner they name, walks each
 * group from its head and compares the ends with what the owner stores. A difference becomes a
 * fix, a group that is no single chain becomes a line of text, and an owner that agrees yields
 * nothing. The TypeStates must describe the same snapshot, since live record numbers are used to
 * fetch slots directly.
 */
#include "engine/check_owner_derive.h"

#include "engine/check_report.h"

namespace engine::check {
namespace {

OwnerLinksPlan derive_set(const Snapshot& s, int o, int m, int k, int j, const TypeState& os,
                          const TypeState& ms) {
  OwnerLinksPlan plan;
  plan.owner = o;
  plan.member = m;
  const DataView ov(s.data_files[std::size_t(o)], s.slot_length(o));
  const DataView mv(s.data_files[std::size_t(m)], s.slot_length(m));
  const unsigned ob_off = slot::owner_block_offset(unsigned(k));
  const unsigned mb_off =
      slot::member_block_offset(s.records[std::size_t(m)].member_ref_count, unsigned(j));
  const std::string label = "set " + s.record_name(o) + "/" + s.record_name(m);

  // The members of each owner, in slot order.
  std::vector<std::vector<RecordNumber>> members(std::size_t(os.slots) + 1);
  for (RecordNumber x = 1; x <= ms.slots; ++x) {
    if (!ms.live(x)) continue;
    const RecordNumber owner = member_block::owner(mv.slot(x) + mb_off);
    if (owner == 0) continue;
    if (os.live(owner))
      members[owner].push_back(x);
    else
      plan.left.push_back(format("%s: member #%u names owner #%u, which is no live record",
                                 label.c_str(), x, owner));
  }
  // Gives 0 for a link that is 0, out of range or freed. Owners count from 1, so such a link fails
  // the walk's first test before its slot is read.
  auto owner_of = [&](RecordNumber x) {
    return ms.live(x) ? member_block::owner(mv.slot(x) + mb_off) : 0;
  };
  for (RecordNumber owner = 1; owner <= os.slots; ++owner) {
    if (!os.live(owner)) continue;
    const std::vector<RecordNumber>& g = members[owner];
    RecordNumber first = 0;
    RecordNumber last = 0;
    bool sound = true;
    if (!g.empty()) {
      int heads = 0;
      for (RecordNumber x : g)
        if (member_block::prev(mv.slot(x) + mb_off) == 0) {
          first = x;
          ++heads;
        }
      std::size_t seen = 0;
      RecordNumber prev = 0;
      // With no head or several, the walk is skipped and the group is unsound.
      RecordNumber x = heads == 1 ? first : 0;
      sound = heads == 1;
      while (sound) {
        // A link back to the head fails on prev: in 3 -> 5 -> 3, member 3 stores prev 0 but the
        // walk came from 5.
        if (owner_of(x) != owner || member_block::prev(mv.slot(x) + mb_off) != prev ||
            ++seen > g.size()) {
          sound = false;
          break;
        }
        const RecordNumber next = member_block::next(mv.slot(x) + mb_off);
        if (next == 0) break;
        prev = x;
        x = next;
      }
      // Catches members the walk missed: if 3 and 5 form a chain while 8 and 9 point at each
      // other, there is one head, but seen is 2 of 4.
      sound = sound && seen == g.size();
      last = x;
    }
    const unsigned char* ob = ov.slot(owner) + ob_off;
    if (!sound) {
      plan.left.push_back(
          format("%s: owner #%u: the links of its %zu members form no single chain; its first and "
                 "last are left alone",
                 label.c_str(), owner, g.size()));
      continue;
    }
    if (owner_block::first(ob) != first || owner_block::last(ob) != last)
      plan.fixes.push_back(OwnerLinksFix{owner, first, last});
  }
  return plan;
}

}  // namespace

std::vector<OwnerLinksPlan> derive_owner_links(const Snapshot& s,
                                               const std::vector<TypeState>& types,
                                               const std::vector<bool>& unknown,
                                               const std::vector<bool>& include) {
  std::vector<OwnerLinksPlan> plans;
  for (int o = 0; o < s.record_count(); ++o) {
    if (!include[std::size_t(o)]) continue;
    for (int k = 0; k < s.records[std::size_t(o)].member_ref_count; ++k) {
      const MemberRef* ref = s.member_ref(o, k);
      // A larger k follows the same chain further, so it would fail too.
      if (ref == nullptr) break;
      const int m = ref->record_type;
      // Only the first set between two record types is reachable by name.
      if (m >= s.record_count() || s.member_ordinal(o, m) != k) continue;
      const int j = s.owner_ordinal(m, o);
      if (j < 0) continue;
      const TypeState& os = types[std::size_t(o)];
      const TypeState& ms = types[std::size_t(m)];
      if (unknown[std::size_t(o)] || unknown[std::size_t(m)] || !os.usable || !ms.usable) continue;
      plans.push_back(derive_set(s, o, m, k, j, os, ms));
    }
  }
  return plans;
}

}  // namespace engine::check
