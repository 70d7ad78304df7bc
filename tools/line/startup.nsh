@echo -off
# BoardId on the line. Copy this file and BoardIdStick.efi to the root of a FAT stick; a board
# that boots into its UEFI Shell runs it by itself (or type startup.nsh at the prompt).
# It finds the stick, clears the files of an earlier run, runs BoardId in the stick's root, shows
# SN.txt and PN.txt (those this run wrote), and ends with
#   BOARDID RESULT PASS 0x0        every structure read, both files written
#   BOARDID RESULT FAIL 0x30004    anything else, with BoardId's status (%lasterror%)
# on the console, the same line in RESULT.txt on the stick, and that status as its own.
set -v BOARDID_HOME none
for %i in fs9 fs8 fs7 fs6 fs5 fs4 fs3 fs2 fs1 fs0
  if exist %i:\BoardIdStick.efi then
    set -v BOARDID_HOME %i:
  endif
endfor
if %BOARDID_HOME% == none then
  echo BOARDID RESULT FAIL no BoardIdStick.efi on any volume
  exit /b 1
endif
%BOARDID_HOME%
cd \
# Files of an earlier board must never pass for this one's.
for %f in SN.txt PN.txt RESULT.txt
  if exist %f then
    rm -q %f
  endif
endfor
BoardIdStick.efi
set -v BOARDID_STATUS %lasterror%
for %f in SN.txt PN.txt
  if exist %f then
    echo %f:
    type %f
  else
    echo %f: not written
  endif
endfor
if %BOARDID_STATUS% == 0x0 then
  set -v BOARDID_RESULT PASS
else
  set -v BOARDID_RESULT FAIL
endif
echo BOARDID RESULT %BOARDID_RESULT% %BOARDID_STATUS%
echo BOARDID RESULT %BOARDID_RESULT% %BOARDID_STATUS% >a RESULT.txt
exit /b %BOARDID_STATUS%
