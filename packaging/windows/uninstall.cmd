@echo off
rem Removes the QuorVane service and program. Run it as Administrator:
rem
rem   uninstall.cmd [--purge]
rem
rem The service is stopped (which takes its adapter away) and deleted, any other client still
rem running on the state folder is stopped too, and %ProgramFiles%\QuorVane is removed. The
rem state in %ProgramData%\QuorVane (registration, keys, log) stays, so a later install.cmd
rem needs no key, unless --purge is given.
setlocal EnableExtensions DisableDelayedExpansion
set "PURGE="
if /i "%~1"=="--purge" (set "PURGE=1") else if not "%~1"=="" (
  echo usage: uninstall.cmd [--purge] 1>&2
  exit /b 2
)
set "DEST=%ProgramFiles%\QuorVane"
set "EXE=%ProgramFiles%\QuorVane\quorvane-client.exe"
set "STATE=%ProgramData%\QuorVane"
set "CONFIG=%ProgramData%\QuorVane\client.json"

call :remove_service
if errorlevel 1 (echo uninstall: the service did not stop 1>&2 & exit /b 1)
if exist "%EXE%" (
  "%EXE%" down --config "%CONFIG%" >nul 2>&1
  call :wait_gone 60
  if errorlevel 1 (echo uninstall: a client on %STATE% did not stop 1>&2 & exit /b 1)
)
if exist "%DEST%" rmdir /s /q "%DEST%"
if exist "%DEST%" (echo uninstall: could not remove %DEST% 1>&2 & exit /b 1)
if defined PURGE if exist "%STATE%" rmdir /s /q "%STATE%"
if defined PURGE (echo uninstall: QuorVane and its state are removed) else (
  echo uninstall: QuorVane is removed; its state stays in %STATE%
)
exit /b 0

:wait_gone
set /a tries=0
:wait_gone_again
"%EXE%" status --config "%CONFIG%" >nul 2>&1
if errorlevel 1 (call :sleep & call :sleep & exit /b 0)
set /a tries+=1
if %tries% geq %1 exit /b 1
call :sleep
goto wait_gone_again

:remove_service
sc query QuorVane >nul 2>&1
if errorlevel 1 exit /b 0
sc stop QuorVane >nul 2>&1
set /a tries=0
:remove_service_wait
sc query QuorVane | find "STOPPED" >nul
if not errorlevel 1 goto remove_service_delete
set /a tries+=1
if %tries% geq 60 exit /b 1
call :sleep
goto remove_service_wait
:remove_service_delete
sc delete QuorVane >nul
if errorlevel 1 exit /b 1
exit /b 0

:sleep
timeout /t 1 /nobreak >nul 2>&1
if errorlevel 1 ping -n 2 127.0.0.1 >nul 2>&1
exit /b 0
