#!/bin/sh
# The plug-in must import system DLLs only (the scan engine, the
# process-status library and the update component are loaded at run time),
# and export CreateExpertModule and EndingUpdate at ordinals 1 and 2 under a
# directory named "ZqMemScan.DLL". The objdump given must know the DLL's
# machine (the build's own).
# Usage: CheckImports.sh <objdump> <WyMemScan.dll>
objdump="$1"
dll="$2"
dump=$("$objdump" -p "$dll") || exit 1
fail=0
imports=$(printf '%s\n' "$dump" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
for name in $imports; do
  case "$name" in
    kernel32.dll|msvcrt.dll|advapi32.dll|shell32.dll|shlwapi.dll|ole32.dll|user32.dll) ;;
    *) echo "unexpected import: $name"; fail=1 ;;
  esac
done
printf '%s\n' "$dump" | grep -q 'Name[[:space:]]*[0-9a-f]* ZqMemScan.DLL' || { echo "export directory is not named ZqMemScan.DLL"; fail=1; }
table=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p')
printf '%s\n' "$table" | grep -Eq '\[ *0\] CreateExpertModule$' || { echo "CreateExpertModule is not ordinal 1"; fail=1; }
printf '%s\n' "$table" | grep -Eq '\[ *1\] EndingUpdate$' || { echo "EndingUpdate is not ordinal 2"; fail=1; }
[ "$fail" -eq 0 ] && echo "imports: $(echo $imports)"
exit $fail
