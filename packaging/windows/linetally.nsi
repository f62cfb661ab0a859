; Installer of Tessaline Reader for Windows x64, made by scripts/package
; windows with makensis:
;   makensis -DVERSION=... -DSTAGE=<folder with the files> -DOUTFILE=<setup.exe> linetally.nsi
; It installs the programs to Program Files, adds a Start-menu entry that
; runs linetally in a console window, and adds one inbound firewall rule for
; the dashboard port so that phones on the same network can open the page.
; The uninstaller removes all three. The user's data (the state directory in
; the user profile) is never touched.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "LogicLib.nsh"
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

Name "${APPNAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APPNAME}"
InstallDirRegKey HKLM "${UNINSTKEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "${STAGE}\linetally.exe"
  File "${STAGE}\linetally-stream.exe"
  File "${STAGE}\lomasim.exe"
  File "${STAGE}\README.txt"
  SetOutPath "$INSTDIR\examples"
  File "${STAGE}\examples\*.yaml"

  ; The Start-menu entry opens a console window (cmd /k keeps it open after
  ; linetally stops, so its last lines can still be read).
  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\${APPNAME}"
  CreateShortCut "$SMPROGRAMS\${APPNAME}\${APPNAME}.lnk" "$SYSDIR\cmd.exe" \
    '/k "$INSTDIR\linetally.exe"' "$INSTDIR\linetally.exe" 0 SW_SHOWNORMAL "" \
    "Start Tessaline Reader and open its dashboard"
  CreateShortCut "$SMPROGRAMS\${APPNAME}\Read me.lnk" "$INSTDIR\README.txt"

  ; Inbound TCP to the dashboard port, for linetally.exe only, on domain and
  ; private networks. An older rule of the same name is replaced.
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  nsExec::ExecToLog 'netsh advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow protocol=TCP localport=${DASHBOARD_PORT} program="$INSTDIR\linetally.exe" profile=domain,private enable=yes'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The firewall rule could not be added (netsh status $0); phones may not reach the dashboard."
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
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0

  SetShellVarContext all
  Delete "$SMPROGRAMS\${APPNAME}\${APPNAME}.lnk"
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
SectionEnd
