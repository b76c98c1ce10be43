; The Windows installer: makensis -DSRCDIR=<folder of the programs> -DOUTFILE=<setup.exe>
; [-DHAVE_DESKTOP] [-DHAVE_SERVICE] ostrell.nsi. Silent with /S, as the self-update runs it; the uninstaller
; takes /S too. packaging/windows/make_installer.sh builds and signs it.
Unicode true
Target amd64-unicode

!ifndef SRCDIR
  !error "SRCDIR: the folder holding the programs"
!endif
!ifndef OUTFILE
  !define OUTFILE "ostrell-setup.exe"
!endif
!define VERSION "0.9.19"
!ifdef SIGN_IN_PLACE
  !uninstfinalize '"${SIGN_IN_PLACE}" "%1"'
!endif
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ostrell"

Name "Ostrell"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Ostrell"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ManifestDPIAware true
BrandingText "Ostrell ${VERSION}"

VIProductVersion "${VERSION}.919"
VIAddVersionKey "ProductName" "Ostrell"
VIAddVersionKey "FileDescription" "Ostrell setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION} (919)"
VIAddVersionKey "LegalCopyright" "The Ostrell developers"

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

Section "Ostrell"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
!ifdef HAVE_SERVICE
  ; A running service holds its program open: an update stops and removes it first.
  IfFileExists "$INSTDIR\ostrell-service.exe" 0 +3
    nsExec::ExecToLog '"$INSTDIR\ostrell-service.exe" --uninstall'
    Pop $0
!endif
  File "${SRCDIR}\ostrell-cli.exe"
!ifdef HAVE_SERVICE
  File "${SRCDIR}\ostrell-service.exe"
  nsExec::ExecToLog '"$INSTDIR\ostrell-service.exe" --install'
  Pop $0
  StrCmp $0 "0" service_done
    SetErrorLevel 2
    MessageBox MB_ICONSTOP "The Ostrell tunnel service could not be registered ($0)." /SD IDOK
    Abort
  service_done:
!endif
!ifdef HAVE_DESKTOP
  File "${SRCDIR}\ostrell.exe"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\Ostrell"
!ifdef HAVE_DESKTOP
  CreateShortcut "$SMPROGRAMS\Ostrell\Ostrell.lnk" "$INSTDIR\ostrell.exe"
  ; zr: links go to the running application (it registers the per-user key itself too).
  WriteRegStr HKLM "Software\Classes\zr" "" "URL:ZR Protocol"
  WriteRegStr HKLM "Software\Classes\zr" "URL Protocol" ""
  WriteRegStr HKLM "Software\Classes\zr\DefaultIcon" "" '"$INSTDIR\ostrell.exe",0'
  WriteRegStr HKLM "Software\Classes\zr\shell\open\command" "" '"$INSTDIR\ostrell.exe" "%1"'
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" '"$INSTDIR\ostrell.exe",0'
!else
  ; Until the desktop program is built: a command prompt with the command line's help.
  CreateShortcut "$SMPROGRAMS\Ostrell\Ostrell.lnk" "$SYSDIR\cmd.exe" '/k "$INSTDIR\ostrell-cli.exe" --help'
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" '"$INSTDIR\ostrell-cli.exe",0'
!endif
  CreateShortcut "$SMPROGRAMS\Ostrell\Uninstall Ostrell.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "Ostrell"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "Ostrell"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  IfFileExists "$INSTDIR\ostrell-service.exe" 0 +3
    nsExec::ExecToLog '"$INSTDIR\ostrell-service.exe" --uninstall'
    Pop $0
  Delete "$INSTDIR\ostrell-service.exe"
  Delete "$INSTDIR\ostrell-cli.exe"
  Delete "$INSTDIR\ostrell.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Ostrell\Ostrell.lnk"
  Delete "$SMPROGRAMS\Ostrell\Uninstall Ostrell.lnk"
  RMDir "$SMPROGRAMS\Ostrell"
  DeleteRegKey HKLM "Software\Classes\zr"
  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
