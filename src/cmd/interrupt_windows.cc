#include <windows.h>

#include <mutex>

#include "cmd/interrupt.h"

namespace qv::cmd {

namespace {

// The handler gets no user data, so the subscription's cancel function lives here. The system
// calls the handler on a thread of its own, where calling cancel directly is fine.
std::mutex g_mu;
CancelFunc g_cancel;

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
  {
    std::lock_guard lock(g_mu);
    g_cancel = std::move(cancel);
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

InterruptSubscription::~InterruptSubscription() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  {
    std::lock_guard lock(g_mu);
    g_cancel = nullptr;
  }
}

}  // namespace qv::cmd
