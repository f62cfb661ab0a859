; Installer of Tessaline Reader for Windows x64, made by scripts/package
; windows with makensis:
;   makensis -DVERSION=... -DSTAGE=<folder with the files> -DOUTFILE=<setup.exe> linetally.nsi
; It installs the programs to Program Files, asks (default: yes) whether
; Tessaline Reader starts with Windows as a service, and adds one inbound
; firewall rule for the dashboard port so that phones on the same network
; can open the page. With the service, linetally.exe -install-service
; registers it (started at boot with nobody logged on, restarted after a
; failure, data in %ProgramData%\Tessaline\linetally) and starts it, and
; the Start-menu entry opens the dashboard; without it, the Start-menu entry
; runs linetally in a console window. The uninstaller stops and removes the
; service, the entry and the rule. Recorded data (the service's folder in
; ProgramData, the console's in the user profile) is never touched.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "x64.nsh"

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef STAGE
  !error "STAGE is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "linetally-${VERSION}-windows-x64-setup.exe"
!endif

!define APPNAME "Tessaline Reader"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TessalineReader"
!define FIREWALL_RULE "Tessaline Reader dashboard"
!define DASHBOARD_PORT 8080
!define SERVICE_DATA "%ProgramData%\Tessaline\linetally"

Name "${APPNAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APPNAME}"
InstallDirRegKey HKLM "${UNINSTKEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; The dashboard's port: 8080, or /PORT=N on the installer's command line
; (setup.exe /S /PORT=9090 for a silent install on another port). The
; service, the firewall rule and the Start-menu entry all use it.
Var Port

Function .onInit
  SetRegView 64
  StrCpy $Port ${DASHBOARD_PORT}
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PORT=" $R1
  ${IfNot} ${Errors}
    IntOp $R2 $R1 + 0
    ${If} "$R2" != "$R1"
    ${OrIf} $R2 < 1
    ${OrIf} $R2 > 65535
      MessageBox MB_OK|MB_ICONSTOP "/PORT must be a port number from 1 to 65535, not $\"$R1$\"." /SD IDOK
      Abort
    ${EndIf}
    StrCpy $Port $R2
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

ComponentText "Tessaline Reader can start with Windows as a service: it then records after every reboot with nobody logged on, and the Start-menu entry opens its dashboard. Leave the box ticked for an unattended workstation." "" ""

Section "Tessaline Reader (required)" SecProgram
  SectionIn RO
  ; A service of an earlier install holds linetally.exe open: stop it in
  ; order (it saves everything) and remove it before the files are
  ; replaced; the service section below registers it again.
  ${If} ${FileExists} "$INSTDIR\linetally.exe"
    nsExec::ExecToLog '"$INSTDIR\linetally.exe" -uninstall-service'
    Pop $0
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${STAGE}\linetally.exe"
  File "${STAGE}\linetally-stream.exe"
  File "${STAGE}\lomasim.exe"
  File "${STAGE}\README.txt"
  SetOutPath "$INSTDIR\examples"
  File "${STAGE}\examples\*.yaml"

  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\${APPNAME}"
  CreateShortCut "$SMPROGRAMS\${APPNAME}\Read me.lnk" "$INSTDIR\README.txt"

  ; Inbound TCP to the dashboard port, for linetally.exe only (the service
  ; runs the same program), on domain and private networks. An older rule
  ; of the same name is replaced.
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  nsExec::ExecToLog 'netsh advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow protocol=TCP localport=$Port program="$INSTDIR\linetally.exe" profile=domain,private enable=yes'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The firewall rule could not be added (netsh status $0); phones may not reach the dashboard."
  ${EndIf}
SectionEnd

Section "Start with Windows (as a service)" SecService
  ; Registered to start at boot and be restarted after a failure, then
  ; started now.
  nsExec::ExecToLog '"$INSTDIR\linetally.exe" -install-service -port $Port'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The service could not be installed or started (status $0): see the lines above."
    MessageBox MB_OK|MB_ICONEXCLAMATION "The Tessaline Reader service could not be started. The lines shown by the installer say why; its log is in ${SERVICE_DATA}\linetally.log." /SD IDOK
  ${Else}
    DetailPrint "The service TessalineReader runs; its data is kept in ${SERVICE_DATA}."
  ${EndIf}
  ; The program already runs: the Start-menu entry opens its dashboard.
  SetShellVarContext all
  WriteINIStr "$SMPROGRAMS\${APPNAME}\${APPNAME}.url" "InternetShortcut" "URL" "http://localhost:$Port/"
  Delete "$SMPROGRAMS\${APPNAME}\${APPNAME}.lnk"
SectionEnd

Section "-Finish"
  SetShellVarContext all
  ${IfNot} ${SectionIsSelected} ${SecService}
    ; No service: the Start-menu entry opens a console window (cmd /k keeps
    ; it open after linetally stops, so its last lines can still be read).
    CreateShortCut "$SMPROGRAMS\${APPNAME}\${APPNAME}.lnk" "$SYSDIR\cmd.exe" \
      '/k "$INSTDIR\linetally.exe"' "$INSTDIR\linetally.exe" 0 SW_SHOWNORMAL "" \
      "Start Tessaline Reader and open its dashboard"
    Delete "$SMPROGRAMS\${APPNAME}\${APPNAME}.url"
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayName" "${APPNAME}"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTKEY}" "Publisher" "${APPNAME}"
  WriteRegStr HKLM "${UNINSTKEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayIcon" "$INSTDIR\linetally.exe"
  WriteRegStr HKLM "${UNINSTKEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTKEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTKEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTKEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; Stops the service in order (everything recorded is saved) and removes
  ; it; nothing to do when it was not installed. Its data stays.
  nsExec::ExecToLog '"$INSTDIR\linetally.exe" -uninstall-service'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The service could not be removed (status $0); remove it with: sc delete TessalineReader"
  ${EndIf}
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0

  SetShellVarContext all
  Delete "$SMPROGRAMS\${APPNAME}\${APPNAME}.lnk"
  Delete "$SMPROGRAMS\${APPNAME}\${APPNAME}.url"
  Delete "$SMPROGRAMS\${APPNAME}\Read me.lnk"
  RMDir "$SMPROGRAMS\${APPNAME}"

  Delete "$INSTDIR\linetally.exe"
  Delete "$INSTDIR\linetally-stream.exe"
  Delete "$INSTDIR\lomasim.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\examples\*.yaml"
  RMDir "$INSTDIR\examples"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  DeleteRegKey HKLM "${UNINSTKEY}"
  DetailPrint "Recorded data is kept (${SERVICE_DATA} for the service, %USERPROFILE%\.tessaline\linetally for the console program)."
SectionEnd
