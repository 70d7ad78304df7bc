@echo -off
# BoardId on the line, for boards that boot into a UEFI Shell. Copy this file and BoardIdStick.efi
# to the root of a FAT stick (the stick of `make stick` takes both); a board that boots into its
# shell runs it by itself (or type startup.nsh at the prompt).
# It finds the stick and runs "BoardIdStick.efi -record" in the stick's root: BoardId replaces
# SN.txt and PN.txt, reads them back, appends the board's line to BOARDS.TSV and shows its
# verdict, BOARDID RESULT PASS 0x0 (every structure read, both files written and read back) or
# FAIL and BoardId's status. The script then shows both files (on PASS only: after a FAIL they may
# hold an earlier board's strings), and ends with its own line, the verdict and the exit status
# of BoardIdStick.efi (%lasterror%, 0x0 only for PASS), on the console and in RESULT.txt, and
# with that status as its own.
# It removes nothing: BoardIdStick.efi replaces the files itself and names those it cannot, and
# RESULT.txt is overwritten.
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
BoardIdStick.efi -record
set -v BOARDID_STATUS %lasterror%
if %BOARDID_STATUS% == 0x0 then
  set -v BOARDID_RESULT PASS
  for %f in SN.txt PN.txt
    echo %f:
    type %f
  endfor
else
  set -v BOARDID_RESULT FAIL
endif
echo BOARDID RESULT %BOARDID_RESULT% %BOARDID_STATUS%
echo BOARDID RESULT %BOARDID_RESULT% %BOARDID_STATUS% >a RESULT.txt
exit /b %BOARDID_STATUS%
