// Drives the Service Control Manager through its API, for the service scenarios under Wine:
//
//   service_probe create NAME COMMAND_LINE   a demand-start own-process service as LocalSystem
//   service_probe start NAME SECONDS         StartService, then every state change with the time
//                                            since the call, until RUNNING or STOPPED
//   service_probe stop NAME SECONDS          ControlService(STOP), then the same until STOPPED
//   service_probe wait NAME STATE SECONDS    until the service is in STATE (RUNNING, STOPPED)
//   service_probe query NAME                 "<state> win32=<code> specific=<code> pid=<pid>"
//   service_probe config NAME                the command line, start type, delayed start,
//                                            failure actions and their flag, one per line
//   service_probe delete NAME                DeleteService
//   service_probe exists NAME                exit 0 when the service exists, 1 when not
//   service_probe hold SECONDS               sleeps: Wine ends its service manager, and every
//                                            service with it, once no other program runs
//
// Exit code 0 when the command did what it says; otherwise a line on standard error and 1.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

const wchar_t* StateName(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED:
      return L"STOPPED";
    case SERVICE_START_PENDING:
      return L"START_PENDING";
    case SERVICE_STOP_PENDING:
      return L"STOP_PENDING";
    case SERVICE_RUNNING:
      return L"RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return L"CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return L"PAUSE_PENDING";
    case SERVICE_PAUSED:
      return L"PAUSED";
    default:
      return L"UNKNOWN";
  }
}

int Fail(const wchar_t* what) {
  std::fwprintf(stderr, L"%ls: error %lu\n", what, GetLastError());
  return 1;
}

struct Handle {
  SC_HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

bool Query(SC_HANDLE svc, SERVICE_STATUS_PROCESS& st) {
  DWORD needed = 0;
  return QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                              &needed) != FALSE;
}

void PrintStatus(const SERVICE_STATUS_PROCESS& st) {
  std::wprintf(L"%ls win32=%lu specific=%lu pid=%lu\n", StateName(st.dwCurrentState),
               st.dwWin32ExitCode, st.dwServiceSpecificExitCode, st.dwProcessId);
}

// Prints each state change with the milliseconds since start, until a state in stop_at or the
// deadline; true when one of stop_at was reached, and want is the last one seen.
bool Follow(SC_HANDLE svc, std::chrono::steady_clock::time_point start, double seconds,
            const std::vector<DWORD>& stop_at, DWORD want) {
  DWORD last = 0;
  const auto deadline = start + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  for (;;) {
    SERVICE_STATUS_PROCESS st{};
    if (!Query(svc, st)) return Fail(L"QueryServiceStatusEx") == 0;
    if (st.dwCurrentState != last) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      std::wprintf(L"%lldms %ls win32=%lu specific=%lu checkpoint=%lu\n",
                   static_cast<long long>(ms), StateName(st.dwCurrentState), st.dwWin32ExitCode,
                   st.dwServiceSpecificExitCode, st.dwCheckPoint);
      std::fflush(stdout);
      last = st.dwCurrentState;
    }
    for (DWORD s : stop_at) {
      if (st.dwCurrentState == s) return s == want;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::fwprintf(stderr, L"timed out in %ls\n", StateName(last));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

DWORD StateByName(const wchar_t* name) {
  for (DWORD s = SERVICE_STOPPED; s <= SERVICE_PAUSED; ++s) {
    if (std::wcscmp(name, StateName(s)) == 0) return s;
  }
  return 0;
}

int Config(SC_HANDLE svc) {
  DWORD needed = 0;
  QueryServiceConfigW(svc, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed + 1);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(svc, cfg, needed, &needed)) return Fail(L"QueryServiceConfigW");
  std::wprintf(L"command %ls\nstart %lu\naccount %ls\n", cfg->lpBinaryPathName, cfg->dwStartType,
               cfg->lpServiceStartName != nullptr ? cfg->lpServiceStartName : L"");
  SERVICE_DELAYED_AUTO_START_INFO delayed{};
  if (QueryServiceConfig2W(svc, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                           reinterpret_cast<BYTE*>(&delayed), sizeof delayed, &needed)) {
    std::wprintf(L"delayed %d\n", delayed.fDelayedAutostart ? 1 : 0);
  } else {
    std::wprintf(L"delayed unknown (error %lu)\n", GetLastError());
  }
  needed = 0;
  QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::vector<BYTE> fbuf(needed + sizeof(SERVICE_FAILURE_ACTIONSW));
  auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(fbuf.data());
  if (QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, fbuf.data(),
                           static_cast<DWORD>(fbuf.size()), &needed)) {
    std::wprintf(L"reset %lu actions", fa->dwResetPeriod);
    for (DWORD i = 0; i < fa->cActions; ++i) {
      std::wprintf(L" %lu/%lu", static_cast<unsigned long>(fa->lpsaActions[i].Type),
                   fa->lpsaActions[i].Delay);
    }
    std::wprintf(L"\n");
  } else {
    std::wprintf(L"actions unknown (error %lu)\n", GetLastError());
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  if (QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<BYTE*>(&flag),
                           sizeof flag, &needed)) {
    std::wprintf(L"failureflag %d\n", flag.fFailureActionsOnNonCrashFailures ? 1 : 0);
  } else {
    std::wprintf(L"failureflag unknown (error %lu)\n", GetLastError());
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fwprintf(stderr,
                  L"usage: service_probe create|start|stop|wait|query|config|delete|"
                  L"exists NAME ...\n");
    return 2;
  }
  const std::wstring cmd = argv[1];
  const wchar_t* name = argv[2];
  if (cmd == L"hold") {
    Sleep(static_cast<DWORD>(_wtof(argv[2]) * 1000));
    return 0;
  }
  Handle scm;
  scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm.h == nullptr) return Fail(L"OpenSCManagerW");

  if (cmd == L"create" && argc == 4) {
    Handle svc;
    svc.h = CreateServiceW(scm.h, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, argv[3], nullptr, nullptr,
                           nullptr, nullptr, nullptr);
    return svc.h != nullptr ? 0 : Fail(L"CreateServiceW");
  }
  Handle svc;
  svc.h = OpenServiceW(scm.h, name, SERVICE_ALL_ACCESS);
  if (cmd == L"exists") return svc.h != nullptr ? 0 : 1;
  if (svc.h == nullptr) return Fail(L"OpenServiceW");
  const auto start = std::chrono::steady_clock::now();
  if (cmd == L"start" && argc == 4) {
    if (!StartServiceW(svc.h, 0, nullptr)) return Fail(L"StartServiceW");
    return Follow(svc.h, start, _wtof(argv[3]), {SERVICE_RUNNING, SERVICE_STOPPED}, SERVICE_RUNNING)
               ? 0
               : 1;
  }
  if (cmd == L"stop" && argc == 4) {
    SERVICE_STATUS st{};
    if (!ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) return Fail(L"ControlService");
    return Follow(svc.h, start, _wtof(argv[3]), {SERVICE_STOPPED}, SERVICE_STOPPED) ? 0 : 1;
  }
  if (cmd == L"wait" && argc == 5) {
    const DWORD want = StateByName(argv[3]);
    return Follow(svc.h, start, _wtof(argv[4]), {want}, want) ? 0 : 1;
  }
  if (cmd == L"query") {
    SERVICE_STATUS_PROCESS st{};
    if (!Query(svc.h, st)) return Fail(L"QueryServiceStatusEx");
    PrintStatus(st);
    return 0;
  }
  if (cmd == L"config") return Config(svc.h);
  if (cmd == L"delete") return DeleteService(svc.h) ? 0 : Fail(L"DeleteService");
  std::fwprintf(stderr, L"unknown command or wrong arguments\n");
  return 2;
}
