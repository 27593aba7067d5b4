// The users table: the full rebuild from the USERS file, and the freshen
// that looks every user up and finds nothing to change.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "app/users.h"
#include "bench/bench_board.h"
#include "platform/dos.h"

namespace {

void BM_RebuildUsers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bench::BenchBoard board(n);
  for (auto _ : state) {
    if (!board.rebuild()) {
      state.SkipWithError("rebuild failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RebuildUsers)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_FreshenUsers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bench::BenchBoard& board = bench::built_board(n);
  board.enter();
  for (auto _ : state) {
    state.PauseTiming();
    board.age_users_table();
    state.ResumeTiming();
    bench::Quiet quiet;
    if (app::freshen_users("USERS") != 0) {
      state.SkipWithError("freshen failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FreshenUsers)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
