// `vlcdb check`: the key files.
#include <cstring>

#include "engine/key_compare.h"
#include "engine/check_passes.h"

namespace engine::check {
namespace {

// Both marks are negative so that neither can match a key number, which is what pages_ holds for a
// page in a chain.
constexpr int kNoChain = -1;
constexpr int kFreeList = -2;

// One key entry as walk_chain met it. The index counts from 1 within the page, and value points
// into the key file's bytes in the snapshot, so an Entry is valid only while those bytes stay
// where they are.
struct Entry {
  RecordNumber record;
  unsigned page;
  unsigned index;
  const unsigned char* value;
};
// A chain's entries, one per live record in a sound file.
using Entries = std::vector<Entry, PagesAllocator<Entry>>;

// A start at or past the page's end leaves nothing to test and returns true first, since the
// unsigned subtraction below would wrap for a larger one.
bool zero_from(const unsigned char* page, unsigned from) {
  static constexpr unsigned char kZeros[engine::kPageSize] = {};
  if (from >= unsigned(engine::kPageSize)) return true;
  return std::memcmp(page + from, kZeros, unsigned(engine::kPageSize) - from) == 0;
}

// Where a link stands: the header, or page `from`.
std::string place(unsigned from) { return from == 0 ? "header" : format("page %u", from); }

class KeyFileCheck {
 public:
  KeyFileCheck(const Snapshot& s, int t, const TypeState& data, Report& r)
      : s_(s),
        t_(t),
        data_(data),
        r_(r),
        file_(s.key_files[std::size_t(t)]),
        view_(file_),
        records_(s.data_files[std::size_t(t)], s.slot_length(t)) {}

  // The walks claim pages in pages_, so they come after it is sized and before the last loop,
  // which reports what no walk claimed. A header that cannot be used ends the run early, because
  // the walks take their first pages and limits from it.
  void run() {
    std::vector<int> keyed;
    for (int i = 0; i < s_.field_count(t_); ++i)
      if (engine::is_keyed(s_.fields[std::size_t(s_.first_field(t_) + i)]))
        keyed.push_back(s_.first_field(t_) + i);

    if (file_.absent()) {
      // Every key is empty, which is sound only while no record is live:
      // one line then says the file is missing rather than one per record.
      RecordNumber live = 0;
      for (RecordNumber n = 1; n <= data_.slots; ++n) live += data_.freed[n] ? 0 : 1;
      if (live == 0 || keyed.empty()) return;
      return problem("file",
                     format("%s, so none of the %u records has a key entry (vlcdb repair "
                            "rebuilds it)",
                            file_.present ? "is shorter than its header" : "is missing", live));
    }
    if (!file_.read_ok) return problem("file", "cannot be read");
    if (!view_.header_ok())
      return problem("header", format("file is %llu bytes, shorter than its 32-byte header",
                                      static_cast<unsigned long long>(view_.size())));
    const engine::KeyFileHeader& h = view_.header();
    const std::string name = s_.file_name(t_, engine::FileKind::kKey);
    if (!header_name_matches(h.file_name, name))
      problem("header", format("file_name is \"%s\", expected \"%s\"",
                               stored_name(h.file_name).c_str(), name.c_str()));
    if (h.next_page == 0) return problem("header", "next_page is 0");
    // Pages are numbered from 1, so the file must end where page next_page would start: with
    // next_page 3 it holds pages 1 and 2.
    const std::uint64_t expected = engine::page::start(h.next_page);
    // size() goes by the file's own length even where fewer bytes were kept, so surplus bytes are
    // noticed. A wrong length does not end the run.
    if (view_.size() != expected)
      problem("header", format("file is %llu bytes, next_page %u needs %llu",
                               static_cast<unsigned long long>(view_.size()), unsigned{h.next_page},
                               static_cast<unsigned long long>(expected)));
    // usable() is the smaller of the pages that next_page counts and those that lie whole in the
    // file. The extra element lets a page number be the index; element 0 stays unused.
    pages_.assign(std::size_t(view_.usable()) + 1, kNoChain);

    // Walked first, so a page that is both free and in a chain is reported at the chain's link,
    // and that chain is followed no further.
    walk_free_list();
    unsigned used = 0;
    for (int f : keyed) {
      const unsigned k = s_.fields[std::size_t(f)].key_number;
      used |= 1u << k;
      Entries entries;
      entries.reserve(data_.slots);
      walk_chain(f, entries);
      cross_check(f, entries);
    }
    // Such a chain is not walked, so the pages that it alone holds are reported by the loop below
    // as well.
    for (unsigned k = 0; k < unsigned(engine::kMaxKeys); ++k)
      if (!(used & (1u << k)) && h.first_page[k] != 0)
        problem("header", format("first_page[%u] is page %u, but no field has key number %u", k,
                                 unsigned{h.first_page[k]}, k));
    // A broken link cuts its walk short, so pages reachable only through it turn up here too.
    for (unsigned p = 1; p < pages_.size(); ++p)
      if (pages_[p] == kNoChain)
        problem(format("page %u", p), "in no key chain and not on the free list");
  }

 private:
  void problem(const std::string& where, const std::string& what) {
    r_.problem(file_.name, where, what);
  }

  // A page number that a link of page `from` (0: of the header) names:
  // false, and reported, when it names no page of the file or one already
  // met.  `link()` names the link, for the report.
  template <typename Link>
  bool take_page(unsigned p, unsigned from, Link link, int claim) {
    // Both bounds must be tested before pages_[p] is read. If next_page is 10 but the file holds
    // only 6 whole pages, pages_ has 7 elements: a link to page 8 is beyond the end of the file,
    // one to page 12 beyond next_page.
    const unsigned next_page = view_.header().next_page;
    std::string what;
    if (p >= next_page) {
      what = format("names page %u, beyond next_page %u", p, next_page);
    } else if (p >= pages_.size()) {
      what = format("names page %u, beyond the end of the file", p);
    } else if (pages_[p] == claim) {
      what = format("names page %u again: a cycle", p);
    } else if (pages_[p] == kFreeList) {
      what = format("names page %u, which is on the free list", p);
    } else if (pages_[p] != kNoChain) {
      what = format("names page %u, which is in the chain of key %d", p, pages_[p]);
    } else {
      // A page can be claimed only once, so a walk takes at most usable() steps whatever its links
      // say.
      pages_[p] = claim;
      return true;
    }
    problem(place(from), link() + " " + what);
    return false;
  }

  void walk_free_list() {
    unsigned p = view_.header().free_page;
    unsigned from = 0;
    const auto link = [&from] {
      return std::string(from == 0 ? "free list: free_page" : "free list: next");
    };
    while (p != 0 && take_page(p, from, link, kFreeList)) {
      const unsigned char* pg = view_.page(p);
      using namespace engine::page;
      if (prev(pg) != 0 || count(pg) != 0 || entry_size(pg) != 0 || flags(pg) != 0)
        problem(
            format("page %u", p),
            format("free page has prev %u, count %u, entry_size %u, flags %u", unsigned{prev(pg)},
                   unsigned{count(pg)}, unsigned{entry_size(pg)}, unsigned{flags(pg)}));
      if (!zero_from(pg, engine::kPageHeaderSize))
        problem(format("page %u", p), "free page holds entry bytes");
      from = p;
      p = next(pg);
    }
  }

  void walk_chain(int f, Entries& entries) {
    const engine::FieldDesc& fd = s_.fields[std::size_t(f)];
    const unsigned k = fd.key_number;
    const std::string key = "key " + s_.field_name(f);
    // An entry is a 4-byte record number followed by the field's value, so a 10-byte field makes
    // entries of 14 bytes.
    const unsigned want_size = fd.length + 4u;
    const unsigned capacity = unsigned(engine::kPageRoom) / want_size;

    unsigned p = view_.header().first_page[k];
    unsigned prev_page = 0;
    const auto link = [&] {
      return prev_page == 0 ? format("%s: first_page[%u]", key.c_str(), k) : key + ": next";
    };
    const unsigned char* last_value = nullptr;
    while (p != 0 && take_page(p, prev_page, link, int(k))) {
      const unsigned char* pg = view_.page(p);
      using namespace engine::page;
      const auto here = [p] { return place(p); };  // formed for a problem only
      if (prev(pg) != prev_page)
        problem(here(),
                format("%s: prev is %u, expected %u", key.c_str(), unsigned{prev(pg)}, prev_page));
      unsigned n = count(pg);
      if (n == 0) problem(here(), format("%s: count is 0 in a chain page", key.c_str()));
      if (n > capacity) {
        problem(here(), format("%s: count %u exceeds the capacity %u", key.c_str(), n, capacity));
        // Cutting n to the capacity keeps the entry loop and the zero test below inside the page.
        n = capacity;
      }
      if (flags(pg) & ~engine::kPageFull)
        problem(here(), format("%s: flags 0x%04X has bits other than full", key.c_str(),
                               unsigned{flags(pg)}));
      const bool full = is_full(pg);
      // The stored count is used here, not the cut n: with a capacity of 36, a count of 40 must
      // not pass for a full page.
      if (full != (count(pg) == capacity))
        problem(here(), format("%s: full flag is %s with %u of %u entries", key.c_str(),
                               full ? "set" : "clear", unsigned{count(pg)}, capacity));
      // With another entry size the record numbers and values would be read from the wrong places,
      // so the page's entries are left out. cross_check then reports their records as having no
      // entry, unless another page holds one.
      if (entry_size(pg) != want_size) {
        problem(here(), format("%s: entry_size is %u, expected %u", key.c_str(),
                               unsigned{entry_size(pg)}, want_size));
      } else {
        for (unsigned j = 1; j <= n; ++j) {
          const unsigned char* e = entry(pg, int(j), int(want_size));
          const unsigned char* value = e + 4;
          // Only a strictly greater predecessor is a problem: equal values may follow each other.
          // last_value outlives the page, so entry 1 is compared too.
          if (last_value != nullptr && engine::key_compare_field(fd, last_value, value) > 0)
            problem(here(),
                    j == 1 ? format("%s: entry 1 orders before the last entry of page %u",
                                    key.c_str(), prev_page)
                           : format("%s: entry %u orders before entry %u", key.c_str(), j, j - 1));
          entries.push_back(Entry{engine::get32(e), p, j, value});
          last_value = value;
        }
        if (!zero_from(pg, engine::kPageHeaderSize + n * want_size))
          problem(here(), format("%s: bytes after entry %u are not zero", key.c_str(), n));
      }
      prev_page = p;
      p = next(pg);
    }
  }

  // Exactly one entry per live record, holding the record's value, and
  // none for anything else.
  void cross_check(int f, const Entries& entries) {
    if (!data_.usable) return;
    const engine::FieldDesc& fd = s_.fields[std::size_t(f)];
    const std::string key = "key " + s_.field_name(f);
    const unsigned offset = s_.data_offset(t_) + s_.field_offset(t_, f);
    std::vector<unsigned, PagesAllocator<unsigned>> hits(std::size_t(data_.slots) + 1, 0u);
    // The records are met in key order, all over the data file: the one a
    // few entries on is asked for ahead.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      // slot() gives null for a record number outside the usable slots, so a damaged entry is
      // passed over here and reported when its own turn comes.
      if (i + kAhead < entries.size())
        if (const unsigned char* ahead = records_.slot(entries[i + kAhead].record))
          __builtin_prefetch(ahead + offset);
      auto where = [&e] { return format("page %u", e.page); };  // formed for a problem only
      // freed has elements only for records up to slots, so both range tests must come before it
      // is read.
      if (e.record == 0 || e.record >= data_.next_record) {
        problem(where(), format("%s: entry %u names record #%u, beyond next_record %u", key.c_str(),
                                e.index, e.record, data_.next_record));
      } else if (!data_.in_file(e.record)) {
        problem(where(), format("%s: entry %u names record #%u, beyond the end of the data file",
                                key.c_str(), e.index, e.record));
      } else if (data_.freed[e.record]) {
        problem(where(), format("%s: entry %u names record #%u, a freed slot", key.c_str(), e.index,
                                e.record));
      } else {
        // Counted before the values are compared, so a record whose entry holds a wrong value is
        // not reported as having no entry as well.
        ++hits[e.record];
        const unsigned char* stored = records_.slot(e.record) + offset;
        if (engine::key_compare_field(fd, e.value, stored) != 0)
          problem(where(), format("%s: entry %u differs from the value in record #%u", key.c_str(),
                                  e.index, e.record));
      }
    }
    for (RecordNumber rn = 1; rn <= data_.slots; ++rn) {
      if (data_.freed[rn]) continue;
      if (hits[rn] == 0)
        problem(key, format("record #%u has no entry", rn));
      else if (hits[rn] > 1)
        problem(key, format("record #%u has %u entries", rn, hits[rn]));
    }
  }

  const Snapshot& s_;
  int t_;
  const TypeState& data_;
  Report& r_;
  // Must stay declared before view_: members are initialised in the order of their declaration,
  // and view_ is built from this one.
  const FileBytes& file_;
  KeyView view_;
  DataView records_;
  std::vector<int> pages_;  // by page number: key number, kFreeList or kNoChain
};

}  // namespace

void check_key_file(const Snapshot& s, int t, const TypeState& data, Report& r) {
  KeyFileCheck(s, t, data, r).run();
}

}  // namespace engine::check
