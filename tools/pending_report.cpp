/*
 * Prints what is still to be done for a database, from a PendingWork that the caller has filled,
 * and changes nothing itself. The journal's state picks one of two accounts, the rollback of an
 * interrupted transaction or the finishing of a committed one; in another state neither is
 * printed. The waiting notices are told last, whatever that state is.
 */
#include "tools/pending_report.h"

#include <string>

namespace tools {

namespace {

// Joins the names as a sentence would: one gives "A", two "A and B", three "A, B and C", as only
// the last name has i + 1 equal to the size. No names give an empty string, so the rollback lines
// test for that first.
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

void print_pending(const engine::check::PendingWork& p, std::FILE* to) {
  using Journal = engine::check::PendingWork::Journal;
  if (p.journal == Journal::kInterrupted) {
    std::fprintf(to,
                 "pending: %s holds a transaction that an interrupted run left; the next "
                 "vlresync run (or vlcdb repair) rolls it back first, and the database is "
                 "shown here as it will be then\n",
                 p.journal_name.c_str());
    if (!p.files_restored.empty())
      std::fprintf(to, "pending: the rollback gives back the last commit's bytes of %s\n",
                   listed(p.files_restored).c_str());
    if (!p.files_removed.empty())
      std::fprintf(to, "pending: the rollback removes %s, made by the transaction\n",
                   listed(p.files_removed).c_str());
    // Deletions that earlier commits could not make: the journal carries
    // them, and the rollback makes them too.
    for (const std::string& path : p.deletions)
      std::fprintf(to, "pending: it deletes the held file %s, left by an earlier commit\n",
                   path.c_str());
  } else if (p.journal == Journal::kCommitted) {
    std::fprintf(to,
                 "pending: %s holds a commit whose run stopped before it finished; the next "
                 "vlresync run (or vlcdb repair) finishes it first\n",
                 p.journal_name.c_str());
    // Host paths, as the run resolved them.
    for (const std::string& path : p.deletions)
      std::fprintf(to, "pending: it deletes the held file %s\n", path.c_str());
    for (const engine::check::PendingWork::Append& a : p.appends)
      std::fprintf(to, "pending: it appends %zu notice line%s (%zu bytes) to %s\n", a.lines,
                   a.lines == 1 ? "" : "s", a.bytes, a.file.c_str());
  }
  // Noun and verb take their "s" in opposite cases: 1 gives "1 notice waits", 2 gives "2 notices
  // wait".
  if (p.kept_waiting > 0)
    std::fprintf(to, "pending: %u notice%s wait%s in %s for the next run (to %s)\n", p.kept_waiting,
                 p.kept_waiting == 1 ? "" : "s", p.kept_waiting == 1 ? "s" : "",
                 p.kept_name.c_str(), listed(p.kept_files).c_str());
}

}  // namespace tools
