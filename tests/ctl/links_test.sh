#!/bin/sh
# The programs without a screen link no terminal library: ldd of each shows no
# ncurses and no libtinfo, while the full-screen program (the control, so a
# changed library name cannot make the check pass by itself) shows them.
# Usage: links_test.sh SCREEN_PROGRAM PROGRAM...
set -u
pattern='lib(ncurses|tinfo)'
screen="$1"
shift
if ! ldd "$screen" | grep -Eq "$pattern"; then
  echo "control: $screen links no terminal library; the check would see nothing" >&2
  exit 1
fi
status=0
for program in "$@"; do
  if ldd "$program" | grep -E "$pattern" >&2; then
    echo "$program links a terminal library" >&2
    status=1
  fi
done
exit $status
