#include <windows.h>

#include <mutex>
#include <utility>

#include "cmd/interrupt.h"
#include "cmd/interrupt_windows.h"

namespace qv::cmd {

namespace {

// The handler gets no user data, so the subscription's cancel function lives here. The system
// calls the handler on a thread of its own, where calling cancel directly is fine.
std::mutex g_mu;
CancelFunc g_cancel;
bool g_pending = false;  // a service stop came while no subscription lived

BOOL WINAPI OnConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;  // default handling
  CancelFunc cancel;
  {
    std::lock_guard lock(g_mu);
    cancel = g_cancel;
  }
  if (cancel) cancel();
  return TRUE;
}

}  // namespace

struct InterruptSubscription::Impl {};

InterruptSubscription::InterruptSubscription(CancelFunc cancel) : impl_(std::make_unique<Impl>()) {
  CancelFunc now;
  {
    std::lock_guard lock(g_mu);
    g_cancel = std::move(cancel);
    if (std::exchange(g_pending, false)) now = g_cancel;
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  if (now) now();
}

InterruptSubscription::~InterruptSubscription() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  {
    std::lock_guard lock(g_mu);
    g_cancel = nullptr;
  }
}

void InterruptFromService() {
  CancelFunc cancel;
  {
    std::lock_guard lock(g_mu);
    cancel = g_cancel;
    if (!cancel) g_pending = true;
  }
  if (cancel) cancel();
}

}  // namespace qv::cmd
