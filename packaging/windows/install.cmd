@echo off
rem Installs the QuorVane client as the Windows service "QuorVane". Run it as Administrator,
rem from the folder it was unpacked to:
rem
rem   install.cmd --server URL --auth-key KEY [--hostname NAME] [--netstack]
rem
rem It copies quorvane-client.exe (and wintun.dll, when one lies beside this script) to
rem %ProgramFiles%\QuorVane and registers this computer once, with the key, from this console:
rem the key then lives only in the state file %ProgramData%\QuorVane\client.json, which only
rem SYSTEM and Administrators can read. The service runs "up" with no key, since a service's
rem command line is readable by every local user. It starts at boot (delayed automatic start)
rem and is restarted after a failure. Without --auth-key the registration already in the state
rem file is kept (a reinstall or an upgrade).
setlocal EnableExtensions DisableDelayedExpansion
set "SERVER="
set "AUTHKEY="
set "NAME="
set "NETSTACK="

:args
if "%~1"=="" goto parsed
if /i "%~1"=="--server" (set "SERVER=%~2" & shift & shift & goto args)
if /i "%~1"=="--auth-key" (set "AUTHKEY=%~2" & shift & shift & goto args)
if /i "%~1"=="--hostname" (set "NAME=%~2" & shift & shift & goto args)
if /i "%~1"=="--netstack" (set "NETSTACK= --netstack" & shift & goto args)
echo install: unknown argument %1 1>&2
goto usage

:parsed
set "DEST=%ProgramFiles%\QuorVane"
set "EXE=%ProgramFiles%\QuorVane\quorvane-client.exe"
set "CONFIG=%ProgramData%\QuorVane\client.json"
if not exist "%~dp0quorvane-client.exe" (
  echo install: quorvane-client.exe is not beside this script 1>&2
  exit /b 1
)
if "%AUTHKEY%"=="" if not exist "%CONFIG%" goto usage
if not "%AUTHKEY%"=="" if "%SERVER%"=="" goto usage

rem A service already installed is stopped and removed first; the state stays.
call :remove_service
if errorlevel 1 goto failed
if not exist "%DEST%" mkdir "%DEST%"
if not exist "%DEST%" goto failed
copy /y "%~dp0quorvane-client.exe" "%DEST%\" >nul
if errorlevel 1 goto failed
if exist "%~dp0wintun.dll" copy /y "%~dp0wintun.dll" "%DEST%\" >nul
if exist "%~dp0README.md" copy /y "%~dp0README.md" "%DEST%\" >nul

if "%AUTHKEY%"=="" goto service
echo install: registering with %SERVER%
if "%NAME%"=="" (
  start "" /b "%EXE%" up%NETSTACK% --server "%SERVER%" --auth-key "%AUTHKEY%" --config "%CONFIG%"
) else (
  start "" /b "%EXE%" up%NETSTACK% --server "%SERVER%" --auth-key "%AUTHKEY%" --hostname "%NAME%" --config "%CONFIG%"
)
call :wait_status 90
if errorlevel 1 (echo install: the registration did not come up; see the lines above 1>&2 & goto failed)
"%EXE%" down --config "%CONFIG%" >nul
if errorlevel 1 goto failed
call :wait_gone 60
if errorlevel 1 goto failed

:service
sc create QuorVane binPath= "\"%EXE%\" up%NETSTACK% --config \"%CONFIG%\"" start= auto DisplayName= "QuorVane" >nul
if errorlevel 1 (echo install: sc create failed 1>&2 & goto failed)
sc description QuorVane "QuorVane mesh VPN client" >nul
rem Delayed automatic start, and recovery after failed runs as well as crashes. A system whose
rem sc lacks one of these (Wine's has neither delayed-auto nor failureflag) gets a warning.
sc config QuorVane start= delayed-auto >nul
if errorlevel 1 echo install: warning: the delayed start could not be set; the service starts automatically 1>&2
sc failure QuorVane reset= 86400 actions= restart/5000/restart/30000/restart/60000 >nul
if errorlevel 1 echo install: warning: the recovery actions could not be set 1>&2
sc failureflag QuorVane 1 >nul
if errorlevel 1 echo install: warning: recovery after failed runs could not be set; only crashes restart it 1>&2
sc start QuorVane >nul
if errorlevel 1 (echo install: sc start failed 1>&2 & goto failed)
call :wait_status 90
if errorlevel 1 (echo install: the service did not come up; see %ProgramData%\QuorVane\quorvane.log 1>&2 & goto failed)
"%EXE%" status --config "%CONFIG%"
echo install: QuorVane runs as a service; uninstall.cmd removes it
exit /b 0

:usage
echo usage: install.cmd --server URL --auth-key KEY [--hostname NAME] [--netstack] 1>&2
echo        install.cmd   (again, over an existing registration) 1>&2
exit /b 2

:failed
echo install: failed 1>&2
exit /b 1

rem Waits up to %1 tries, about a second apart, until "status" answers.
:wait_status
set /a tries=0
:wait_status_again
"%EXE%" status --config "%CONFIG%" >nul 2>&1
if not errorlevel 1 exit /b 0
set /a tries+=1
if %tries% geq %1 exit /b 1
call :sleep
goto wait_status_again

rem Waits until nothing answers "status" any more, then a little longer for the adapter.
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

rem About a second: timeout.exe where there is one, else ping's one-second pause. (No "||"
rem or "&&" after a program anywhere here: Wine's cmd takes "||" even after success.)
:sleep
timeout /t 1 /nobreak >nul 2>&1
if errorlevel 1 ping -n 2 127.0.0.1 >nul 2>&1
exit /b 0
