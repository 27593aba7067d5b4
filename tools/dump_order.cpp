/*
 * Lists each live record of a type once, in two stages that share the listed flags. The first
 * follows the page chain of the type's first keyed field; the second adds, by ascending number,
 * whatever the chain did not reach. A missing key or unusable key file thus changes only the
 * order, not which records appear.
 */
#include "tools/dump_order.h"

namespace tools::dump {

std::vector<RecordNumber> record_order(const check::Snapshot& s, int t,
                                       const check::TypeState& data) {
  std::vector<RecordNumber> order;
  // One extra element, because record numbers start at 1.
  std::vector<bool> listed(std::size_t(data.slots) + 1, false);
  const int f = s.first_keyed_field(t);
  const check::FileBytes& file = s.key_files[std::size_t(t)];
  const check::KeyView keys(file);
  if (f >= 0 && keys.header_ok()) {
    const engine::FieldDesc& fd = s.fields[std::size_t(f)];
    const unsigned size = fd.length + 4u;
    // Caps the entry count read from the page, so a damaged count cannot lead past the page's
    // room.
    const unsigned capacity = unsigned(engine::kPageRoom) / size;
    std::vector<bool> seen(std::size_t(keys.usable()) + 1, false);
    unsigned p = keys.header().first_page[fd.key_number];
    // Each page once: a damaged chain ends the walk.
    while (p != 0 && p <= keys.usable() && !seen[p]) {
      seen[p] = true;
      const unsigned char* pg = keys.page(p);
      if (engine::page::entry_size(pg) != size) break;
      const unsigned count = engine::page::count(pg);
      for (unsigned j = 1; j <= count && j <= capacity; ++j) {
        const RecordNumber rn = engine::get32(engine::page::entry(pg, int(j), int(size)));
        if (data.live(rn) && !listed[rn]) {
          listed[rn] = true;
          order.push_back(rn);
        }
      }
      p = engine::page::next(pg);
    }
  }
  for (RecordNumber rn = 1; rn <= data.slots; ++rn)
    if (data.live(rn) && !listed[rn]) order.push_back(rn);
  return order;
}

}  // namespace tools::dump
