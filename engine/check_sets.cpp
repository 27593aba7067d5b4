// `vlcdb check`: the set chains.
#include "engine/key_compare.h"
#include "engine/check_passes.h"

namespace engine::check {
namespace {

// Checks one set between an owner type and a member type. The owners' chains are walked first and
// leave in chain_of_ which owner reached each member; the members are then checked against that.
class SetCheck {
 public:
  SetCheck(const Snapshot& s, int owner, int member, int k, int j, const engine::MemberRef& ref,
           const std::vector<TypeState>& types, Report& r)
      : s_(s),
        r_(r),
        owner_(owner),
        os_(types[std::size_t(owner)]),
        ms_(types[std::size_t(member)]),
        ov_(s.data_files[std::size_t(owner)], s.slot_length(owner)),
        mv_(s.data_files[std::size_t(member)], s.slot_length(member)),
        ofile_(s.data_files[std::size_t(owner)].name),
        mfile_(s.data_files[std::size_t(member)].name),
        label_("set " + s.record_name(owner) + "/" + s.record_name(member)),
        ob_off_(engine::slot::owner_block_offset(unsigned(k))),
        mb_off_(engine::slot::member_block_offset(s.records[std::size_t(member)].member_ref_count,
                                                  unsigned(j))),
        sorted_(engine::is_sorted(ref)) {
    // The reference gives the sort field relative to the member's first field; here it becomes an
    // index into all fields. Both values are read only when sorted_ is true.
    if (sorted_) {
      sort_field_ = s.first_field(member) + ref.sort_field;
      sort_off_ = s.data_offset(member) + s.field_offset(member, sort_field_);
    }
  }

  void run() {
    if (!os_.usable || !ms_.usable) return;
    // Record numbers start at 1, so 0 can mean that no chain has reached the member yet.
    chain_of_.assign(std::size_t(ms_.slots) + 1, 0);
    // All owners must be walked before the first member is checked, or members of later owners
    // would look as if they were on no chain.
    for (RecordNumber o = 1; o <= os_.slots; ++o)
      if (!os_.freed[o]) walk_owner(o);
    for (RecordNumber m = 1; m <= ms_.slots; ++m)
      if (!ms_.freed[m]) check_member(m);
  }

 private:
  std::string at(RecordNumber n) const { return format("record #%u", n); }
  void owner_problem(RecordNumber o, const std::string& what) {
    r_.problem(ofile_, at(o), label_ + ": " + what);
  }
  void member_problem(RecordNumber m, const std::string& what) {
    r_.problem(mfile_, at(m), label_ + ": " + what);
  }

  void walk_owner(RecordNumber o) {
    const unsigned char* image = ov_.slot(o);
    const RecordNumber first = engine::owner_block::first(image + ob_off_);
    const RecordNumber last = engine::owner_block::last(image + ob_off_);
    if (first == 0 && last == 0) return;
    // The walk still goes on: a chain with a first but no last can be followed and its true end
    // reported.
    if ((first == 0) != (last == 0))
      owner_problem(o, format("first is #%u but last is #%u", first, last));

    RecordNumber x = first;
    RecordNumber prev = 0;
    bool whole = true;
    while (x != 0) {
      // The link that names x stands in the owner (first) or in prev (next).
      auto broken = [&](const std::string& what) {
        // prev is 0 only until the first member has been accepted, so it tells whether the owner
        // or a member holds the bad link.
        if (prev == 0)
          owner_problem(o, "first " + what);
        else
          member_problem(prev, "next " + what);
        whole = false;
      };
      // The range tests come before freed and chain_of_ are read, since both end at the last slot
      // in the file.
      if (x >= ms_.next_record) {
        broken(format("names member #%u, beyond next_record %u", x, ms_.next_record));
        break;
      }
      if (!ms_.in_file(x)) {
        broken(format("names member #%u, beyond the end of the data file", x));
        break;
      }
      if (ms_.freed[x]) {
        broken(format("names member #%u, a freed slot", x));
        break;
      }
      // A chain 4, 7, 4 stops here at the second 4. As a member is claimed only once, all the
      // walks together accept no more members than there are slots.
      if (chain_of_[x] == o) {
        broken(format("names member #%u again: a cycle", x));
        break;
      }
      if (chain_of_[x] != 0) {
        broken(format("names member #%u, which is on the chain of owner #%u", x, chain_of_[x]));
        break;
      }
      chain_of_[x] = o;
      const unsigned char* mimage = mv_.slot(x);
      const RecordNumber owner = engine::member_block::owner(mimage + mb_off_);
      // A wrong owner or prev is reported without ending the walk, which depends on next alone.
      if (owner != o)
        member_problem(x, format("owner is #%u, but it is on the chain of owner #%u", owner, o));
      if (engine::member_block::prev(mimage + mb_off_) != prev)
        member_problem(x, format("prev is #%u, expected #%u",
                                 engine::member_block::prev(mimage + mb_off_), prev));
      if (sorted_ && prev != 0 && out_of_order(prev, x))
        member_problem(x, format("out of order: its %s orders before that of #%u",
                                 s_.field_name(sort_field_).c_str(), prev));
      prev = x;
      x = engine::member_block::next(mimage + mb_off_);
    }
    // After a broken link the real end is unknown, so last is compared only for a chain followed
    // to its 0. A chain 3, 8 with last 3 is reported as ending at #8.
    if (whole && prev != last)
      owner_problem(o, format("last is #%u, but the chain ends at #%u", last, prev));
  }

  bool out_of_order(RecordNumber before, RecordNumber after) const {
    const engine::FieldDesc& f = s_.fields[std::size_t(sort_field_)];
    return engine::key_compare_field(f, mv_.slot(before) + sort_off_, mv_.slot(after) + sort_off_) >
           0;
  }

  // Finds what the walks cannot: members that no chain reached. A member on another owner's chain
  // is not reported again here, because walk_owner has already told of the differing owner.
  void check_member(RecordNumber m) {
    const unsigned char* image = mv_.slot(m);
    const RecordNumber owner = engine::member_block::owner(image + mb_off_);
    const RecordNumber prev = engine::member_block::prev(image + mb_off_);
    const RecordNumber next = engine::member_block::next(image + mb_off_);
    if (owner == 0) {
      if (prev != 0 || next != 0)
        member_problem(m, format("no owner, but prev is #%u and next is #%u", prev, next));
      return;
    }
    if (owner >= os_.next_record || !os_.in_file(owner))
      member_problem(m, format("owner #%u is beyond the data file of %s", owner,
                               s_.record_name(owner_).c_str()));
    else if (os_.freed[owner])
      member_problem(m, format("owner #%u is a freed slot", owner));
    else if (chain_of_[m] == 0)
      member_problem(m, format("names owner #%u, but is not on its chain", owner));
  }

  const Snapshot& s_;
  Report& r_;
  int owner_;
  const TypeState& os_;
  const TypeState& ms_;
  DataView ov_, mv_;
  std::string ofile_, mfile_, label_;
  unsigned ob_off_, mb_off_;
  bool sorted_;
  int sort_field_ = 0;
  unsigned sort_off_ = 0;
  std::vector<RecordNumber> chain_of_;  // by member: the owner whose chain holds it
};

}  // namespace

void check_sets(const Snapshot& s, const std::vector<TypeState>& types, Report& r) {
  for (int o = 0; o < s.record_count(); ++o) {
    for (int k = 0; k < s.records[std::size_t(o)].member_ref_count; ++k) {
      const engine::MemberRef* ref = s.member_ref(o, k);
      // member_ref follows the links from the first one each time, so once it runs out, every
      // higher k would run out too.
      if (ref == nullptr) break;
      const int m = ref->record_type;
      // Only the first set between two record types is reachable by name.
      if (s.member_ordinal(o, m) != k) continue;
      // k places the set's block in the owner's slot and j places its block in the member's slot.
      const int j = s.owner_ordinal(m, o);
      if (j < 0) continue;  // reported with the dictionary
      SetCheck(s, o, m, k, j, *ref, types, r).run();
    }
  }
}

}  // namespace engine::check
