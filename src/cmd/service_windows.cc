// quorvane-client as the Windows service "QuorVane": the same `up`, with the Service Control
// Manager told how it goes.
//
//   START_PENDING  from the start until the control endpoint serves (checkpoints while the
//                  agent loads its state and registers, which may wait for the coordinator)
//   RUNNING        `status` and `down` answer from here on
//   STOP_PENDING   after STOP, SHUTDOWN or PRESHUTDOWN, which end the run as Ctrl+C does in a
//                  console (same clean-up, same order), or after `down`
//   STOPPED        with NO_ERROR after a requested stop; with ERROR_SERVICE_SPECIFIC_ERROR and
//                  kExitRunFailed after a failed run, which the recovery actions restart; and
//                  with NO_ERROR but kExitRefused as the service-specific code after the
//                  coordinator refused the node for good, so that the recovery actions
//                  (which act on any other exit code) do not restart into the same refusal.
//
// Without a console the lines go to quorvane.log in the state folder (service_log_windows.h)
// and errors also to the Application event log, source "QuorVane".
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text_windows.h"
#include "client/agent.h"
#include "client/api.h"
#include "client/outside_text.h"
#include "client/state_file.h"
#include "cmd/interrupt_windows.h"
#include "cmd/service.h"
#include "cmd/service_log_windows.h"

namespace qv::cmd {

namespace {

const wchar_t kServiceName[] = L"QuorVane";
constexpr DWORD kExitRunFailed = 1;
constexpr DWORD kExitRefused = 2;
constexpr DWORD kEventId = 1;
// While starting, a checkpoint every kCheckpointEvery, so the manager sees a live start even
// while registration waits for the coordinator.
constexpr auto kCheckpointEvery = std::chrono::seconds(2);
constexpr DWORD kStartWaitHint = 10000;
// The clean-up: the control endpoint's 2 s, the engine and the adapter.
constexpr DWORD kStopWaitHint = 15000;
// The engine's error lines reach the event log at most this often; the log file has them all.
constexpr auto kEngineEventEvery = std::chrono::seconds(60);

// The Application event log. Reports are best effort: nowhere is left to say it failed.
class EventLog {
 public:
  EventLog() : h_(RegisterEventSourceW(nullptr, kServiceName)) {}
  ~EventLog() {
    if (h_ != nullptr) DeregisterEventSource(h_);
  }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void Report(WORD type, std::string_view text) {
    if (h_ == nullptr) return;
    auto wide = WideFromUtf8(client::Printable(std::string(text)));
    if (!wide) return;
    const wchar_t* strings[] = {wide->c_str()};
    ReportEventW(h_, type, 0, kEventId, nullptr, 1, 0, strings, nullptr);
  }

 private:
  HANDLE h_;
};

// What the manager is told, from the run's task, the handler's and the checkpoint thread.
class ServiceState {
 public:
  ServiceState() { status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS; }
  // The handle comes from registering the handler, which already needs this object.
  void Attach(SERVICE_STATUS_HANDLE h) {
    MutexLock lock(mu_);
    h_ = h;
  }

  void StartPending() {
    MutexLock lock(mu_);
    Set(SERVICE_START_PENDING, kStartWaitHint);
  }
  // Once the control endpoint serves; never after a stop was asked for.
  void Running() {
    {
      MutexLock lock(mu_);
      if (status_.dwCurrentState != SERVICE_START_PENDING) return;
      Set(SERVICE_RUNNING, 0);
    }
    cv_.notify_all();
  }
  // Returns false when a stop was already under way.
  bool StopPending(bool requested) {
    bool first;
    {
      MutexLock lock(mu_);
      first = !stop_requested_;
      stop_requested_ = stop_requested_ || requested;
      if (status_.dwCurrentState != SERVICE_STOP_PENDING) Set(SERVICE_STOP_PENDING, kStopWaitHint);
    }
    cv_.notify_all();
    return first;
  }
  bool StopRequested() const {
    MutexLock lock(mu_);
    return stop_requested_;
  }
  void Stopped(DWORD win32, DWORD specific) {
    MutexLock lock(mu_);
    status_.dwWin32ExitCode = win32;
    status_.dwServiceSpecificExitCode = specific;
    Set(SERVICE_STOPPED, 0);
  }
  // Bumps the checkpoint while the service starts; returns once it no longer does.
  void CheckpointsWhileStarting() {
    MutexLock lock(mu_);
    while (status_.dwCurrentState == SERVICE_START_PENDING) {
      const auto deadline = std::chrono::steady_clock::now() + kCheckpointEvery;
      while (status_.dwCurrentState == SERVICE_START_PENDING && lock.WaitUntil(cv_, deadline)) {
      }
      if (status_.dwCurrentState != SERVICE_START_PENDING) break;
      Set(SERVICE_START_PENDING, kStartWaitHint);
    }
  }

 private:
  // Pending states carry a rising checkpoint; the others accept no control while they are final
  // and every stop control while the run lives.
  void Set(DWORD state, DWORD wait_hint) REQUIRES(mu_) {
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
    if (status_.dwCurrentState != state) status_.dwCheckPoint = pending ? 1 : 0;
    status_.dwCurrentState = state;
    status_.dwWaitHint = wait_hint;
    status_.dwControlsAccepted =
        state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING
            ? 0
            : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
    if (state != SERVICE_STOPPED) {
      status_.dwWin32ExitCode = NO_ERROR;
      status_.dwServiceSpecificExitCode = 0;
    }
    if (h_ != nullptr) SetServiceStatus(h_, &status_);
  }

  mutable Mutex mu_;
  std::condition_variable cv_;
  SERVICE_STATUS_HANDLE h_ GUARDED_BY(mu_) = nullptr;
  SERVICE_STATUS status_ GUARDED_BY(mu_){};
  bool stop_requested_ GUARDED_BY(mu_) = false;
};

// The front end's output as log lines: every finished line goes through the logger, and the
// last error text is kept for the event log.
class LineBuf : public std::streambuf {
 public:
  explicit LineBuf(Logger& log) : log_(log) {}
  std::string Text() const { return text_; }
  void Finish() {
    if (!line_.empty()) Emit();
  }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    if (c == '\n') {
      Emit();
    } else {
      line_.push_back(static_cast<char>(c));
    }
    return c;
  }

 private:
  void Emit() {
    log_.Log(line_);
    if (!text_.empty()) text_ += "\n";
    text_ += line_;
    line_.clear();
  }
  Logger& log_;
  std::string line_;
  std::string text_;
};

// The service's command line and result, for ServiceMain, which the manager calls without
// either.
struct ServiceRun {
  std::vector<std::string> args;
  int exit_code = 0;
};
ServiceRun g_run;

DWORD WINAPI OnControl(DWORD control, DWORD /*type*/, void* /*data*/, void* context) {
  auto* state = static_cast<ServiceState*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      if (state->StopPending(true)) InterruptFromService();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// A service process gets the logoff of any user as a console event; ignoring it keeps the
// default handler from ending the process then.
BOOL WINAPI IgnoreLogoff(DWORD type) { return type == CTRL_LOGOFF_EVENT ? TRUE : FALSE; }

void WINAPI ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  // The state lives until the process ends: the manager may still call the handler while
  // STOPPED is being reported.
  static ServiceState* state = new ServiceState();
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(kServiceName, OnControl, state);
  if (h == nullptr) {
    g_run.exit_code = 1;
    return;
  }
  state->Attach(h);
  state->StartPending();
  SetConsoleCtrlHandler(IgnoreLogoff, TRUE);
  std::thread checkpoints([] { state->CheckpointsWhileStarting(); });

  EventLog events;
  ServiceLog file;
  Logger log([&file](std::string_view line) { file.Write(line); });
  LineBuf buf(log);
  std::ostream front(&buf);

  bool refused = false;
  ClientEnv env{front, front, [&](const client::Options& opt, const Context& ctx) -> Result<void> {
                  if (auto r = file.Open(ServiceLogPath(opt.config_path)); !r) {
                    events.Report(EVENTLOG_WARNING_TYPE, r.error().Text());
                  }
                  Logger engine_errors([&file](std::string_view l) { file.Write(l); }, "ERROR: ");
                  Logger engine_debug([&file](std::string_view l) { file.Write(l); }, "DEBUG: ");
                  std::mutex event_mu;
                  std::chrono::steady_clock::time_point last_event{};
                  client::Environment e;
                  e.log = &log;
                  e.engine_log = [&](bool verbose) {
                    wg::DeviceLogger d;
                    d.errors = [&](std::string_view m) {
                      engine_errors.Log(m);
                      const auto now = std::chrono::steady_clock::now();
                      {
                        std::lock_guard lock(event_mu);
                        if (last_event != std::chrono::steady_clock::time_point{} &&
                            now - last_event < kEngineEventEvery) {
                          return;
                        }
                        last_event = now;
                      }
                      events.Report(EVENTLOG_ERROR_TYPE, m);
                    };
                    if (verbose) d.verbose = [&](std::string_view m) { engine_debug.Log(m); };
                    return d;
                  };
                  e.serving = [] { state->Running(); };
                  e.stopping = [] { state->StopPending(false); };
                  client::Agent agent(opt, std::move(e));
                  auto r = agent.Run(ctx);
                  if (!r) refused = client::Permanent(r.error());
                  return r;
                }};
  const int code = ClientMain(g_run.args, env);
  buf.Finish();
  g_run.exit_code = code;
  const bool requested = state->StopRequested();
  if (code != 0 && !requested) events.Report(EVENTLOG_ERROR_TYPE, buf.Text());
  // Lines from before the run knew its state folder (a flag error, "already running") go to
  // the default state folder's log.
  if (!file.IsOpen()) (void)file.Open(ServiceLogPath(client::DefaultConfigPath()));
  file.Close();

  state->StopPending(false);
  checkpoints.join();
  if (code == 0 || requested) {
    state->Stopped(NO_ERROR, 0);
  } else if (refused) {
    state->Stopped(NO_ERROR, kExitRefused);
  } else {
    state->Stopped(ERROR_SERVICE_SPECIFIC_ERROR, kExitRunFailed);
  }
}

}  // namespace

int ServiceOrClientMain(std::span<const std::string> args, ClientEnv& env) {
  if (args.size() < 2 || args[1] != "up") return ClientMain(args, env);
  // Only a process the manager started can connect; from a console this fails at once with
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT and `up` runs as it always does.
  g_run.args.assign(args.begin(), args.end());
  // The manager reads the name and never writes it.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), ServiceMain},
                                  {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return g_run.exit_code;
  return ClientMain(args, env);
}

}  // namespace qv::cmd
