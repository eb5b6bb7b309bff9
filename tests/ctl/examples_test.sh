#!/usr/bin/env bash
# The examples of unattended use, run as they are written: the EXAMPLES of the
# tarnwickctl manual page and the README's tested examples (each block as one
# shell script, with /srv/bbs and /var/backups/bbs standing for a sample BBS
# with planted problems and a scratch folder), the shipped tarnwick-nightly
# script on a faulty, a damaged and a repaired BBS, a rotation of XREF.LOG as
# the logrotate example makes it, and the shape of the cron line and units.
# Usage: examples_test.sh TARNWICKCTL TARNWICK_SAMPLE SOURCE_DIR
set -euo pipefail
ctl="$1" sample="$2" src="$3"
export PATH="$(cd "$(dirname "$ctl")" && pwd):$PATH"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

new_bbs() {  # a sample BBS with planted problems in $work/$1
  rm -rf "${work:?}/$1"
  "$sample" "$work/$1" --users 20 >/dev/null
}

# Runs one example block as a script in a fresh shell; prints its status.
run_block() {
  local block="$1" bbs="$2" backups="$3" status=0
  printf '%s\n' "$block" | sed -e "s|/var/backups/bbs|$backups|g" -e "s|/srv/bbs|$bbs|g" \
    >"$work/block.sh"
  (cd "$work" && sh "$work/block.sh" >"$work/block.out" 2>&1) || status=$?
  echo "$status"
}

# The blocks between .EX and .EE of a manual page, in troff's escapes undone,
# separated by NUL bytes.
man_blocks() {
  awk '/^\.EX/{on=1; next} /^\.EE/{on=0; printf "%c", 0; next} on' "$1" |
    sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\e/\\/g'
}
# The fenced blocks that follow a line "<!-- example -->" in a Markdown file.
readme_blocks() {
  awk '/^<!-- example -->/{want=1; next} want && /^```/{if (on) {printf "%c", 0; on=0; want=0} else on=1; next} on' "$1"
}

check_blocks() {  # source, expected statuses...
  local source="$1" i=0 status
  shift
  local expected=("$@")
  new_bbs bbs
  mkdir -p "$work/backups"
  while IFS= read -r -d '' block; do
    [ "$i" -lt "${#expected[@]}" ] || fail "$source: more examples than the test knows; add their statuses"
    status="$(run_block "$block" "$work/bbs" "$work/backups")"
    [ "$status" = "${expected[$i]}" ] ||
      fail "$source example $((i + 1)) ended with $status, not ${expected[$i]}:\n$block\n$(cat "$work/block.out")"
    i=$((i + 1))
  done
  [ "$i" -eq "${#expected[@]}" ] || fail "$source: $i examples, expected ${#expected[@]}"
  echo "$source: $i examples as written"
}

# The manual page: check and list; the nightly run (repairs what it can and
# ends with the refusals left); the sign-up form's add; find; acknowledge.
check_blocks "tarnwickctl(1)" 0 2 0 0 0 < <(man_blocks "$src/packaging/man/tarnwickctl.1.in")
# After them the repairs are made, the add mended one refusal and the rest are
# acknowledged: all is well.
status=0
tarnwickctl --bbs "$work/bbs" check >/dev/null || status=$?
[ "$status" -eq 0 ] || fail "after the manual's examples check says $status"
check_blocks "README.md" 3 0 0 < <(readme_blocks "$src/README.md")

nightly="$src/packaging/examples/tarnwick-nightly"
# Faulty: backed up, repaired, refusals left (2), which repair's lines name.
new_bbs faulty
status=0
out="$(sh "$nightly" "$work/faulty" "$work/nightly" 2>&1)" || status=$?
[ "$status" -eq 2 ] || fail "tarnwick-nightly on a faulty BBS ended with $status: $out"
grep -q 'refused (' <<<"$out" || fail "tarnwick-nightly did not name the refusals: $out"
[ "$(ls "$work/nightly" | wc -l)" -eq 1 ] || fail "tarnwick-nightly made no backup"
grep -q "X-Ref run begins" "$work/faulty/XREF.LOG" || fail "no run in XREF.LOG"
# The refusals acknowledged: all well from then on.
tarnwickctl -q --bbs "$work/faulty" acknowledge
status=0
# (Another folder: backups are named to the second.)
out="$(sh "$nightly" "$work/faulty" "$work/nightly-2" 2>&1)" || status=$?
[ "$status" -eq 0 ] || fail "tarnwick-nightly after acknowledge ended with $status: $out"
[ -z "$out" ] || fail "tarnwick-nightly said on success: $out"
# Damaged: nothing backed up or repaired, status 4 and the findings said.
new_bbs damaged
printf '\0\0' | dd of="$work/damaged/ALIAS.SL2" bs=1 seek=2 conv=notrunc 2>/dev/null
before="$(md5sum "$work/damaged/USER.SL2" "$work/damaged/ALIAS.SL2")"
status=0
out="$(sh "$nightly" "$work/damaged" "$work/nightly-damaged" 2>&1)" || status=$?
[ "$status" -eq 4 ] || fail "tarnwick-nightly on a damaged BBS ended with $status"
grep -q "geometry" <<<"$out" || fail "tarnwick-nightly did not say what is damaged: $out"
[ "$before" = "$(md5sum "$work/damaged/USER.SL2" "$work/damaged/ALIAS.SL2")" ] ||
  fail "tarnwick-nightly wrote to a damaged BBS"
[ ! -e "$work/damaged/XREF.LOG" ] || fail "XREF.LOG made for a run that did nothing"

# Rotation as logrotate makes it (rename, nocreate): the next run starts a new
# log of its own lines, the renamed one is left whole.
mv "$work/faulty/XREF.LOG" "$work/faulty/XREF.LOG.1"
rotated="$(md5sum <"$work/faulty/XREF.LOG.1")"
new_bbs again
cp "$work/again/USER.SL2" "$work/again/ALIAS.SL2" "$work/faulty/"
tarnwickctl -q --bbs "$work/faulty" repair >/dev/null || true
head -1 "$work/faulty/XREF.LOG" | grep -q "X-Ref run begins" || fail "the new log has no start line"
[ "$rotated" = "$(md5sum <"$work/faulty/XREF.LOG.1")" ] || fail "the rotated log was written to"
grep -q "^/srv/bbs/XREF.LOG {" "$src/packaging/examples/tarnwick.logrotate" || fail "logrotate file"
grep -q "nocreate" "$src/packaging/examples/tarnwick.logrotate" || fail "logrotate must not create"

# The cron line: five time fields, the user, then the script with its folders.
grep -Eq '^30 3 \* \* \* bbs .*/usr/local/bin/tarnwick-nightly /srv/bbs /var/backups/bbs$' \
  "$src/packaging/examples/tarnwick.cron" || fail "cron line"
grep -q '^ExecStart=/usr/local/bin/tarnwick-nightly /srv/bbs /var/backups/bbs$' \
  "$src/packaging/examples/tarnwick-nightly.service" || fail "service ExecStart"
grep -q '^OnFailure=tarnwick-nightly-failed.service$' \
  "$src/packaging/examples/tarnwick-nightly.service" || fail "service OnFailure"
if command -v systemd-analyze >/dev/null 2>&1; then
  for unit in tarnwick-nightly.timer; do
    systemd-analyze calendar "$(sed -n 's/^OnCalendar=//p' "$src/packaging/examples/$unit")" \
      >/dev/null || fail "$unit: OnCalendar"
  done
fi
echo "examples: all as written"
