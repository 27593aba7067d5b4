/*
 * Writes a database out as engine calls in two passes over the record types: first a store for
 * each live record, then the connects that rebuild the set chains. The first pass notes in
 * TypeRecords the slot each record will take when the script runs. The second names owners and
 * members by those slots, so it can start only when the records of all types are numbered.
 */
#include "tools/dump_script.h"

#include <vector>

#include "engine/check_passes.h"
#include "engine/check_report.h"
#include "tools/dump_order.h"
#include "tools/exec_script.h"

namespace tools::dump {

namespace {

// The currency of a record that is current and positioned on no key.
std::string currency_of(RecordNumber n) {
  engine::CurrencyEntry entry{};
  entry.current = n;
  unsigned char c[DB_CURRENCY_SIZE] = {};
  engine::encode(entry, c);
  return to_hex(c, sizeof c);
}

struct TypeRecords {
  check::TypeState state;
  std::vector<RecordNumber> order;    // live records in the order of the dump
  std::vector<RecordNumber> rebuilt;  // by original slot: slot in the script, 0 none
};

}  // namespace

bool write_script(const check::Snapshot& s, std::FILE* out, std::string& error) {
  check::Report silent(nullptr);
  std::vector<TypeRecords> types(std::size_t(s.record_count()));
  std::vector<check::DataView> views;
  // All data files are checked before the first line is printed, so an unreadable one leaves out
  // untouched. Views are added in type order, so views[t] belongs to type t.
  for (int t = 0; t < s.record_count(); ++t) {
    TypeRecords& tr = types[std::size_t(t)];
    tr.state = check::check_data_file(s, t, silent);
    if (!tr.state.usable || s.data_files[std::size_t(t)].headerless()) {
      error = s.record_name(t) + ": " + s.data_files[std::size_t(t)].name +
              " cannot be read (run vlcdb check)";
      return false;
    }
    views.emplace_back(s.data_files[std::size_t(t)], s.slot_length(t));
  }

  std::fprintf(out, "# vlcdb dump --script: run with vlcdb exec beside a fresh %s\n",
               s.dict_name.c_str());
  std::fprintf(out, "open - %s 10\n", s.dict_name.c_str());
  for (int t = 0; t < s.record_count(); ++t) {
    TypeRecords& tr = types[std::size_t(t)];
    // Slots count from 1, hence the extra element. With live records in the order 5, 2, 3 the loop
    // below sets rebuilt[5] = 1, rebuilt[2] = 2 and rebuilt[3] = 3.
    tr.rebuilt.assign(std::size_t(tr.state.slots) + 1, 0);
    RecordNumber next = 1;
    const unsigned length = s.records[std::size_t(t)].data_length;
    tr.order = record_order(s, t, tr.state);
    for (RecordNumber n : tr.order) {
      tr.rebuilt[n] = next++;
      const unsigned char* image = views[std::size_t(t)].slot(n);
      std::fprintf(out, "store %s %s\n", s.record_name(t).c_str(),
                   to_hex(image + s.data_offset(t), length).c_str());
    }
  }

  // Every set: owners in the order of their stores, each owner's members in
  // chain order (the order of the connects is the order of the chain).
  for (int o = 0; o < s.record_count(); ++o) {
    const engine::RecordDesc& rd = s.records[std::size_t(o)];
    for (int k = 0; k < rd.member_ref_count; ++k) {
      const engine::MemberRef* ref = s.member_ref(o, k);
      if (ref == nullptr) break;
      const int m = ref->record_type;
      if (m >= s.record_count()) continue;
      // k is the set's place among those of the owner type, j its place on the member's side; each
      // selects the link block in its own slot.
      const int j = s.owner_ordinal(m, o);
      if (j < 0) continue;
      const TypeRecords& owners = types[std::size_t(o)];
      const TypeRecords& members = types[std::size_t(m)];
      const unsigned member_block = engine::slot::member_block_offset(
          s.records[std::size_t(m)].member_ref_count, unsigned(j));
      for (RecordNumber n : owners.order) {
        const unsigned char* ob =
            views[std::size_t(o)].slot(n) + engine::slot::owner_block_offset(unsigned(k));
        RecordNumber at = engine::owner_block::first(ob);
        // A chain is walked at most once round every slot of its member type.
        for (RecordNumber steps = 0; at != 0; ++steps) {
          const unsigned char* mb =
              members.state.live(at) ? views[std::size_t(m)].slot(at) + member_block : nullptr;
          // A dead slot, a member naming another owner, or more links than there are slots (a
          // circle) ends the dump. With 3 slots, steps 0 to 2 pass and a fourth link fails. The
          // stores are printed by then, so on false out holds part of a script.
          if (mb == nullptr || steps >= members.state.slots ||
              engine::member_block::owner(mb) != n) {
            error = check::format("the %s chain of %s #%u is damaged at %s #%u (run vlcdb check)",
                                  s.record_name(m).c_str(), s.record_name(o).c_str(), n,
                                  s.record_name(m).c_str(), at);
            return false;
          }
          // Both currencies are set again for each connect, so no connect depends on what an
          // earlier call left current.
          std::fprintf(out, "set_currency %s %s\nset_currency %s %s\nconnect %s %s\n",
                       s.record_name(o).c_str(), currency_of(owners.rebuilt[n]).c_str(),
                       s.record_name(m).c_str(), currency_of(members.rebuilt[at]).c_str(),
                       s.record_name(o).c_str(), s.record_name(m).c_str());
          at = engine::member_block::next(mb);
        }
      }
    }
  }
  std::fprintf(out, "close\n");
  return true;
}

}  // namespace tools::dump
