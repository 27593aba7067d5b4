// Key walks over a built users table: every record in name order, and a
// lookup of every user by name in the USERS file's order.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/schema.h"
#include "bench/bench_board.h"
#include "engine/db.h"

namespace {

// The users table of a built board, open for the benchmark's run.
class OpenTable {
 public:
  // A second db_open while one is open is refused with DB_BAD_CALL, so only one OpenTable can hold
  // the table at a time.
  explicit OpenTable(const bench::BenchBoard& board) {
    board.enter();
    ok_ = db_open(nullptr, app::kDictionaryName, DB_SHARE_DENY_NONE) == DB_OK;
  }
  // Closes only what this object opened; leaving the database open would make the next benchmark's
  // db_open fail.
  ~OpenTable() {
    if (ok_) db_close();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

void BM_KeyWalkForward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  OpenTable table(bench::built_board(n));
  if (!table.ok()) {
    state.SkipWithError("db_open failed");
    return;
  }
  unsigned char rec[app::users::kLength];
  for (auto _ : state) {
    int seen = 0;
    // Each db_fetch_next continues from the record the previous fetch left current. The loop ends
    // on any status but DB_OK, so an I/O error looks like the end of the table; the count check
    // below tells the two apart.
    for (DbStatus s = db_fetch_first(app::A_USERS, app::kKeyName, rec); s == DB_OK;
         s = db_fetch_next(app::A_USERS, app::kKeyName, rec))
      ++seen;
    if (seen != n) {
      state.SkipWithError("walk did not see every user");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KeyWalkForward)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_KeyFindEveryUser(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bench::BenchBoard& board = bench::built_board(n);
  std::vector<std::string> names;
  // The names are gathered before the timed loop, so building the strings is not measured.
  for (int i = 0; i < n; ++i) names.push_back(board.table_name_of(i));
  OpenTable table(board);
  if (!table.ok()) {
    state.SkipWithError("db_open failed");
    return;
  }
  unsigned char rec[app::users::kLength];
  for (auto _ : state) {
    for (const std::string& name : names) {
      if (db_fetch_key(app::A_USERS, app::kKeyName, rec, name.data()) != DB_OK) {
        state.SkipWithError("a user was not found");
        return;
      }
    }
  }
  // Items are single lookups: 3 iterations over 5000 users count as 15000.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KeyFindEveryUser)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
