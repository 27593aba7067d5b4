// The fault seam of the file layer: per kind of operation, a call counter
// and at most one armed failure.  Unarmed, a call costs a counter increment
// and one integer test.
#include "platform/fault.h"

#include "platform/dos.h"

namespace dos::fault {

namespace {

constexpr int kOps = static_cast<int>(Op::Count);

struct Arm {
  long at = 0;  // value of the counter at which it fires; 0 = not armed
  int error = 0;
  long short_count = -1;
};

long g_calls[kOps] = {};
Arm g_arms[kOps] = {};
int g_armed = 0;  // number of armed ops: the fast path tests only this

int index_of(Op op) {
  int i = static_cast<int>(op);
  return (i >= 0 && i < kOps) ? i : -1;
}

// The arm of op when this call (already counted) is the one it waits for;
// it is disarmed on the way out.
Arm* fire(int i) {
  Arm& a = g_arms[i];
  if (a.at == 0 || g_calls[i] != a.at) return nullptr;
  a.at = 0;
  --g_armed;
  return &a;
}

}  // namespace

void arm(Op op, int nth, int error, long short_count) {
  int i = index_of(op);
  if (i < 0) return;
  Arm& a = g_arms[i];
  if (a.at != 0) --g_armed;
  a = Arm{};
  if (nth < 1) return;  // arming the 0th call disarms
  a.at = g_calls[i] + nth;
  a.error = error;
  a.short_count = short_count;
  ++g_armed;
}

void reset() {
  for (int i = 0; i < kOps; ++i) {
    g_calls[i] = 0;
    g_arms[i] = Arm{};
  }
  g_armed = 0;
}

long calls(Op op) {
  int i = index_of(op);
  return i < 0 ? 0 : g_calls[i];
}

bool should_fail(Op op) {
  int i = index_of(op);
  if (i < 0) return false;
  ++g_calls[i];
  if (g_armed == 0) return false;
  Arm* a = fire(i);
  if (a == nullptr) return false;
  set_last_error(a->error);
  return true;
}

bool should_fail_transfer(Op op, unsigned long& count) {
  int i = index_of(op);
  if (i < 0) return false;
  ++g_calls[i];
  if (g_armed == 0) return false;
  Arm* a = fire(i);
  if (a == nullptr) return false;
  if (a->short_count >= 0 && (op == Op::Read || op == Op::Write)) {
    if (static_cast<unsigned long>(a->short_count) < count)
      count = static_cast<unsigned long>(a->short_count);
    return false;
  }
  set_last_error(a->error);
  return true;
}

}  // namespace dos::fault
