; The Harvex installer: installs the host directory (the host, the module, the channel library
; and the tools side by side), registers the host as the service "Harvex" and writes an
; uninstaller. scripts/windows-package.sh builds it with Debian's makensis from the contents of
; the ZIP, passing
;   -DHARVEX_DEFINES=<build>/harvex-version.nsh     the version, written by the build
;   -DHARVEX_FILES=<file>        File lines of the host directory (installer side)
;   -DHARVEX_UNFILES=<file>      Delete lines of the same files (uninstaller side)
;   -DHARVEX_OUTFILE=<file>      the installer to write
;
; Command line of the installer:
;   /S            silent
;   /NOSTART      leave the service stopped once installed (it starts at the next boot); without
;                 it the service is started (the "Start the service" component). /START, which
;                 asked for that before it was the default, is still accepted.
;   /D=DIR        install into DIR (last, unquoted, as NSIS wants it); default
;                 $PROGRAMFILES32\Harvex, or the directory of an earlier installation
; Of the uninstaller:
;   /S            silent
;   /PURGE        also remove what the host made: everything left in the installation
;                 directory (logs, the channel's files, states, the task data directories) and
;                 the module's registry key (read positions). Without it they stay, so that an
;                 upgrade (uninstall, install) goes on where the old installation stopped. Only
;                 what lies in the directory itself is removed: a link (junction, symbolic link)
;                 is removed as a link and never followed, and an entry that leads elsewhere when
;                 opened is left, with a line in the details.
;
; Exit status: 0 done; 2 aborted (the service could not be stopped or registered, or a file
; could not be written); 3 installed, but the service asked for did not start.

Unicode true
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"

!macro HARVEX_REQUIRE name
  !ifndef ${name}
    !error "pass -D${name}=... (see scripts/windows-package.sh)"
  !endif
!macroend
!insertmacro HARVEX_REQUIRE HARVEX_DEFINES
!insertmacro HARVEX_REQUIRE HARVEX_FILES
!insertmacro HARVEX_REQUIRE HARVEX_UNFILES
!insertmacro HARVEX_REQUIRE HARVEX_OUTFILE
!include "${HARVEX_DEFINES}"

!define SERVICE_NAME "Harvex"
!define SERVICE_DISPLAY "Harvex log collection"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Harvex"
; The module's own key: read positions of every task and the "lenc" value. The module is 32-bit,
; so its key is in the 32-bit view of the registry.
!define MODULE_KEY "SOFTWARE\vozuvorurazi"
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\${SERVICE_NAME}"
; How long a stop may take: the host waits up to about 5 s for its collectors, and the service
; manager's own stop a little longer.
!define STOP_WAIT_MS 60000
!define STOP_POLL_MS 250
!define EXIT_WAIT_MS 10000

Name "Harvex ${HARVEX_VERSION}"
OutFile "${HARVEX_OUTFILE}"
InstallDir "$PROGRAMFILES32\Harvex"
; An upgrade goes where the earlier installation is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
; A file that cannot be written (a host still running from the directory) aborts the install
; instead of being skipped: a half-replaced host directory would not start.
AllowSkipFiles off

VIProductVersion "${HARVEX_VERSION_QUAD}"
VIAddVersionKey "ProductName" "Harvex"
VIAddVersionKey "ProductVersion" "${HARVEX_VERSION}"
VIAddVersionKey "FileVersion" "${HARVEX_VERSION}"
VIAddVersionKey "FileDescription" "Harvex installer"
VIAddVersionKey "LegalCopyright" "Harvex maintainers"

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage components
UninstPage instfiles

Var ServiceWasRunning
Var StopFailed

; Stops the service if it runs, waits until the service manager reports it stopped and then
; until its process has ended, since a file of a running program cannot be replaced. A process
; that has reported "stopped" has saved its read positions; one that has not ended
; ${EXIT_WAIT_MS} ms later is ended. Sets ServiceWasRunning to 1 when the service was running
; (or starting), StopFailed to 1 when it did not stop in time. A service that does not exist
; counts as stopped.
!macro HARVEX_STOP_SERVICE prefix
Function ${prefix}StopHarvexService
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $ServiceWasRunning 0
  StrCpy $StopFailed 0
  ; SC_MANAGER_CONNECT; SERVICE_STOP | SERVICE_QUERY_STATUS
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x1) p.r0'
  ${If} $0 != 0
    System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE_NAME}", i 0x24) p.r1'
    ${If} $1 != 0
      ; SERVICE_STATUS_PROCESS: nine 32-bit words; the second is the state (1 stopped), the
      ; eighth the process id.
      System::Alloc 36
      Pop $2
      StrCpy $6 0
      System::Call 'advapi32::QueryServiceStatusEx(p r1, i 0, p r2, i 36, *i .r5) i.r3'
      System::Call '*$2(i, i .r4, i, i, i, i, i, i .r5)'
      ${If} $3 != 0
      ${AndIf} $4 != 1
        StrCpy $ServiceWasRunning 1
        DetailPrint "Stopping the service ${SERVICE_NAME}"
        ; SYNCHRONIZE | PROCESS_TERMINATE
        ${If} $5 != 0
          System::Call 'kernel32::OpenProcess(i 0x100001, i 0, i r5) p.r6'
        ${EndIf}
        ; SERVICE_CONTROL_STOP
        System::Call 'advapi32::ControlService(p r1, i 1, p r2) i.r3'
        StrCpy $5 0
        ${Do}
          System::Call 'advapi32::QueryServiceStatusEx(p r1, i 0, p r2, i 36, *i .r3) i.r3'
          System::Call '*$2(i, i .r4)'
          ${If} $3 == 0
          ${OrIf} $4 == 1
            ${ExitDo}
          ${EndIf}
          ${If} $5 >= ${STOP_WAIT_MS}
            StrCpy $StopFailed 1
            ${ExitDo}
          ${EndIf}
          Sleep ${STOP_POLL_MS}
          IntOp $5 $5 + ${STOP_POLL_MS}
        ${Loop}
        ${If} $6 != 0
          ${If} $StopFailed == 0
            ; WAIT_TIMEOUT
            System::Call 'kernel32::WaitForSingleObject(p r6, i ${EXIT_WAIT_MS}) i.r3'
            ${If} $3 = 0x102
              DetailPrint "The host reported stopped but has not ended; ending it"
              System::Call 'kernel32::TerminateProcess(p r6, i 1)'
              System::Call 'kernel32::WaitForSingleObject(p r6, i ${EXIT_WAIT_MS}) i.r3'
            ${EndIf}
          ${EndIf}
          System::Call 'kernel32::CloseHandle(p r6)'
        ${EndIf}
      ${EndIf}
      System::Free $2
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro HARVEX_STOP_SERVICE ""
!insertmacro HARVEX_STOP_SERVICE "un."

; Points the existing service at the host of $INSTDIR, started automatically, through the
; service manager itself (ChangeServiceConfigW: not every sc.exe knows "config"). Leaves 0 on
; the stack on success, else the system's error code.
Function PointHarvexService
  Push $0
  Push $1
  Push $2
  Push $3
  ; SC_MANAGER_CONNECT; SERVICE_CHANGE_CONFIG
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x1) p.r0 ?e'
  Pop $3
  ${If} $0 != 0
    System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE_NAME}", i 0x2) p.r1 ?e'
    Pop $3
    ${If} $1 != 0
      ; SERVICE_NO_CHANGE for the type; SERVICE_AUTO_START; SERVICE_ERROR_NORMAL.
      ; The command line goes through a register: System's own parser ends a string at any quote.
      StrCpy $2 '"$INSTDIR\harvex-host.exe" --service'
      System::Call 'advapi32::ChangeServiceConfigW(p r1, i 0xffffffff, i 2, i 1, w r2, p 0, p 0, p 0, p 0, p 0, w "${SERVICE_DISPLAY}") i.r2 ?e'
      Pop $3
      ${If} $2 != 0
        StrCpy $3 0
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
  ; The result goes where $0 was saved, and $0 gets its value back.
  StrCpy $0 $3
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Runs sc.exe with the given arguments; leaves its exit code on the stack.
!macro HARVEX_SC arguments
  nsExec::ExecToLog '"$SYSDIR\sc.exe" ${arguments}'
!macroend

Section "Harvex host directory (required)" SecHost
  SectionIn RO
  Call StopHarvexService
  ${If} $StopFailed == 1
    MessageBox MB_ICONSTOP "The service ${SERVICE_NAME} did not stop; nothing was changed." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  !include "${HARVEX_FILES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Harvex ${HARVEX_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${HARVEX_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Harvex maintainers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The service runs the host of this directory; an earlier registration (perhaps of another
  ; directory) is pointed here.
  ClearErrors
  ReadRegStr $0 HKLM "${SERVICE_KEY}" "ImagePath"
  ${If} ${Errors}
    DetailPrint "Registering the service ${SERVICE_NAME}"
    !insertmacro HARVEX_SC 'create ${SERVICE_NAME} binPath= "\"$INSTDIR\harvex-host.exe\" --service" start= auto DisplayName= "${SERVICE_DISPLAY}"'
    Pop $0
  ${Else}
    DetailPrint "Pointing the service ${SERVICE_NAME} at $INSTDIR"
    Call PointHarvexService
    Pop $0
  ${EndIf}
  ${If} $0 != 0
    MessageBox MB_ICONSTOP "The service ${SERVICE_NAME} could not be registered (sc: $0)." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  !insertmacro HARVEX_SC 'description ${SERVICE_NAME} "Collects the log files of the watched product and hands their lines to the channel library."'
  Pop $0
SectionEnd

Section "Start the service" SecStart
SectionEnd

; Started last, once everything is in place; a service that ran before an upgrade runs again.
Section "-start"
  ${If} ${SectionIsSelected} ${SecStart}
  ${OrIf} $ServiceWasRunning == 1
    DetailPrint "Starting the service ${SERVICE_NAME}"
    !insertmacro HARVEX_SC 'start ${SERVICE_NAME}'
    Pop $0
    ${If} $0 != 0
      DetailPrint "The service ${SERVICE_NAME} did not start (sc: $0)"
      SetErrorLevel 3
    ${EndIf}
  ${EndIf}
SectionEnd

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/NOSTART" $R1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecStart}
  ${EndIf}
FunctionEnd

;; Purging. RMDir /r follows a directory link into where it leads, and a symbolic link planted
;; in the data would have the uninstaller delete outside the installation; these remove only what
;; lies in the directory.

Var PurgeLeft

; Leaves 1 on the stack when the path, opened as it is (a link as the link), is the entry it
; names, with no link or redirection on the way, else 0.
Function un.IsItself
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  StrCpy $R3 0
  ; FILE_READ_ATTRIBUTES; all sharing; OPEN_EXISTING; FILE_FLAG_BACKUP_SEMANTICS (directories)
  ; | FILE_FLAG_OPEN_REPARSE_POINT (the link, not where it leads)
  System::Call 'kernel32::CreateFileW(w R0, i 0x80, i 7, p 0, i 3, i 0x02200000, p 0) p.R1'
  ${If} $R1 <> -1
    System::Call 'kernel32::GetFinalPathNameByHandleW(p R1, w .R2, i ${NSIS_MAX_STRLEN}, i 0) i.R3'
    System::Call 'kernel32::CloseHandle(p R1)'
    ${If} $R3 > 0
    ${AndIf} $R2 == "\\?\$R0"
      StrCpy $R3 1
    ${Else}
      StrCpy $R3 0
    ${EndIf}
  ${EndIf}
  StrCpy $R0 $R3
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; Deletes the entry itself (a file, or a link as a link) through a handle opened on it, after
; checking that the handle is on the entry it names. Sets PurgeLeft to 1 when it is not deleted.
Function un.DeleteOwnEntry
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  ; DELETE | FILE_READ_ATTRIBUTES; all sharing; OPEN_EXISTING; BACKUP_SEMANTICS | OPEN_REPARSE_POINT
  System::Call 'kernel32::CreateFileW(w R0, i 0x10080, i 7, p 0, i 3, i 0x02200000, p 0) p.R1'
  StrCpy $R3 0
  ${If} $R1 <> -1
    System::Call 'kernel32::GetFinalPathNameByHandleW(p R1, w .R2, i ${NSIS_MAX_STRLEN}, i 0) i.R3'
    ${If} $R3 > 0
    ${AndIf} $R2 == "\\?\$R0"
      ; FileDispositionInfo: deleted when the handle closes.
      System::Call 'kernel32::SetFileInformationByHandle(p R1, i 4, *i 1, i 4) i.R3'
    ${Else}
      StrCpy $R3 0
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p R1)'
  ${EndIf}
  ${If} $R3 == 0
    DetailPrint "Left: $R0 (a link, or it leads elsewhere when opened)"
    StrCpy $PurgeLeft 1
  ${EndIf}
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Removes the directory on the stack and what lies in it, descending only into directories that
; are themselves (not links).
Function un.RemoveOwnTree
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  ClearErrors
  FindFirst $R1 $R2 "$R0\*"
  ${DoUntil} ${Errors}
    ${If} $R2 != "."
    ${AndIf} $R2 != ".."
    ${AndIf} $R2 != ""
      System::Call 'kernel32::GetFileAttributesW(w "$R0\$R2") i.R3'
      ; A directory (0x10) that is no reparse point (0x400) is descended into; everything else,
      ; links included, is deleted as the entry itself.
      IntOp $R4 $R3 & 0x410
      ${If} $R3 <> -1
      ${AndIf} $R4 = 0x10
        Push "$R0\$R2"
        Call un.IsItself
        Pop $R4
        ${If} $R4 == 1
          Push "$R0\$R2"
          Call un.RemoveOwnTree
        ${Else}
          DetailPrint "Left: $R0\$R2 leads elsewhere when opened"
          StrCpy $PurgeLeft 1
        ${EndIf}
      ${Else}
        Push "$R0\$R2"
        Call un.DeleteOwnEntry
      ${EndIf}
    ${EndIf}
    ClearErrors
    FindNext $R1 $R2
  ${Loop}
  FindClose $R1
  ClearErrors
  RMDir "$R0"
  ${If} ${Errors}
    StrCpy $PurgeLeft 1
  ${EndIf}
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

Section "un.Harvex host directory (required)" SecUnHost
  SectionIn RO
  Call un.StopHarvexService
  ${If} $StopFailed == 1
    MessageBox MB_ICONSTOP "The service ${SERVICE_NAME} did not stop; nothing was removed." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ClearErrors
  ReadRegStr $0 HKLM "${SERVICE_KEY}" "ImagePath"
  ${IfNot} ${Errors}
    DetailPrint "Removing the service ${SERVICE_NAME}"
    !insertmacro HARVEX_SC 'delete ${SERVICE_NAME}'
    Pop $0
    ${If} $0 != 0
      DetailPrint "The service ${SERVICE_NAME} could not be removed (sc: $0)"
      SetErrorLevel 2
    ${EndIf}
  ${EndIf}

  !include "${HARVEX_UNFILES}"
  ; The host's lock file holds nothing; it is made anew at each start.
  Delete "$INSTDIR\harvex-host.lock"
  Delete "$INSTDIR\uninstall.exe"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Remove the collected data, logs and read positions" SecUnPurge
SectionEnd

Section "-un.data"
  ${If} ${SectionIsSelected} ${SecUnPurge}
    ; Only a directory that held this installation, never a drive's root.
    StrLen $0 "$INSTDIR"
    ${If} $0 > 3
    ${AndIf} ${FileExists} "$INSTDIR\*.*"
      DetailPrint "Removing what the host kept in $INSTDIR"
      StrCpy $PurgeLeft 0
      Push "$INSTDIR"
      Call un.IsItself
      Pop $0
      ${If} $0 == 1
        Push "$INSTDIR"
        Call un.RemoveOwnTree
      ${Else}
        DetailPrint "Left: $INSTDIR leads elsewhere when opened"
        StrCpy $PurgeLeft 1
      ${EndIf}
      ${If} $PurgeLeft == 1
        DetailPrint "Some of $INSTDIR was left (see above)"
      ${EndIf}
    ${EndIf}
    SetRegView 32
    DeleteRegKey HKLM "${MODULE_KEY}"
    SetRegView lastused
  ${Else}
    ; Empty only when the host never ran; otherwise its data stays for the next installation.
    RMDir "$INSTDIR"
    ${If} ${FileExists} "$INSTDIR\*.*"
      DetailPrint "Kept in $INSTDIR: the host's logs, the channel's files and the task data directories"
    ${EndIf}
  ${EndIf}
SectionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PURGE" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecUnPurge}
  ${EndIf}
FunctionEnd
