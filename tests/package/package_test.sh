#!/usr/bin/env bash
# The Debian package as an operator gets it, in three steps that share the
# unpacked folder:
#   build        scripts/package builds it (lintian must report no error); its
#                control fields, files and man pages are checked, it is unpacked
#                with dpkg-deb -x, and cmake --install runs with a prefix and
#                DESTDIR;
#   programs     the unpacked tarnwick-sample writes a BBS, the unpacked
#                tarnwick starts on it in tmux and quits;
#   tarnwickctl  the unpacked tarnwickctl: --version, check, bash completion;
#                skipped (exit 77, shown by ctest) when this tree does not build it.
# Usage: package_test.sh STEP SOURCE_DIR VERSION CTL_EXPECTED(0|1) UNPACK_DIR
set -euo pipefail

step="$1"
root="$2"
version="$3"
ctl_expected="$4"
pkg="$5"

tmp="$(mktemp -d /tmp/tw-package-XXXXXX)"
socket="$tmp/tmux.socket"
bbs="$tmp/bbs"
cleanup() {
  tmux -S "$socket" kill-server >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits up to about 30 seconds for a condition; the command is run each time.
wait_until() {
  local tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || return 1
    sleep 0.1
  done
}

build_step() {
  # The package build competes with the other tests for the cores: it yields.
  nice -n 10 bash "$root/scripts/package" | tee "$tmp/package.out"
  local deb
  deb="$(tail -n 1 "$tmp/package.out")"
  [ -f "$deb" ] || fail "scripts/package printed no package path"
  [ "$(basename "$deb")" = "tarnwick_${version}_$(dpkg --print-architecture).deb" ] ||
    fail "unexpected package file name $(basename "$deb")"

  echo "== control fields"
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = tarnwick ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version), project $version"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "Architecture: $(field Architecture)"
  [ "$(field Section)" = utils ] || fail "Section: $(field Section)"
  local depends
  depends="$(field Depends)"
  echo "Depends: $depends"
  grep -q 'libc6' <<<"$depends" || fail "Depends lacks libc6 (dpkg-shlibdeps not run?)"
  grep -Eq 'libncursesw6|libtinfo6' <<<"$depends" || fail "Depends lacks the curses library"

  echo "== contents"
  if dpkg-deb -c "$deb" | awk '{print $2}' | grep -v '^root/root$'; then
    fail "files not owned by root/root"
  fi
  rm -rf "$pkg"
  mkdir -p "$pkg"
  dpkg-deb -x "$deb" "$pkg"
  local programs=(tarnwick tarnwick-sample) f p
  if [ -e "$pkg/usr/bin/tarnwickctl" ]; then
    [ "$ctl_expected" = 1 ] || fail "tarnwickctl is in the package but this tree does not build it"
    programs+=(tarnwickctl)
  elif [ "$ctl_expected" = 1 ]; then
    fail "this tree builds tarnwickctl but the package lacks usr/bin/tarnwickctl"
  fi
  for f in usr/share/doc/tarnwick/README.md usr/share/doc/tarnwick/copyright \
    usr/share/doc/tarnwick/changelog.gz; do
    [ -f "$pkg/$f" ] || fail "missing $f"
  done
  for p in "${programs[@]}"; do
    [ -x "$pkg/usr/bin/$p" ] || fail "missing usr/bin/$p"
    [ -f "$pkg/usr/share/man/man1/$p.1.gz" ] || fail "missing the man page of $p"
    # A search path would point back into the build tree.
    if readelf -d "$pkg/usr/bin/$p" | grep -Eq 'RPATH|RUNPATH'; then
      fail "$p carries a library search path"
    fi
  done

  echo "== man pages"
  local page warnings rendered section
  for p in "${programs[@]}"; do
    page="$pkg/usr/share/man/man1/$p.1.gz"
    warnings="$(zcat "$page" | groff -man -ww -z 2>&1)"
    [ -z "$warnings" ] || fail "groff warns on $p.1: $warnings"
    zcat "$page" | grep -q "^\.TH .*\"Tarnwick $version\"" ||
      fail "$p.1 does not carry version $version"
    rendered="$(MANWIDTH=80 man -l "$page" 2>&1)" || fail "man -l $p.1: $rendered"
    for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
      grep -q "^$section" <<<"$rendered" || fail "$p.1 has no $section section"
    done
  done

  echo "== cmake --install with a prefix and DESTDIR"
  DESTDIR="$tmp/dest" cmake --install "$root/build/package" --prefix /opt/tarnwick >/dev/null
  for f in bin/tarnwick bin/tarnwick-sample share/man/man1/tarnwick.1.gz \
    share/doc/tarnwick/README.md share/doc/tarnwick/copyright; do
    [ -f "$tmp/dest/opt/tarnwick/$f" ] || fail "cmake --install did not put $f under the prefix"
  done
}

write_sample() {
  echo "== sample BBS from the unpacked tarnwick-sample"
  [ -x "$pkg/usr/bin/tarnwick-sample" ] || fail "no unpacked package in $pkg"
  "$pkg/usr/bin/tarnwick-sample" "$bbs" --users 30 --clean || fail "tarnwick-sample failed"
  [ -f "$bbs/USER.SL2" ] && [ -f "$bbs/ALIAS.SL2" ] || fail "tarnwick-sample wrote no data files"
}

programs_step() {
  write_sample
  echo "== tarnwick in tmux"
  command -v tmux >/dev/null || fail "tmux is not installed"
  printf 'set -g remain-on-exit on\nset -g status off\nset -g default-terminal tmux-256color\n' \
    >"$tmp/tmux.conf"
  # A small shell records the exit status; tmux does not always learn it.
  tmux -u -S "$socket" -f "$tmp/tmux.conf" new-session -d -s tw -x 80 -y 25 -c "$bbs" -- \
    env -u VEVIR -u LC_ALL -u TARNWICK_LPT1 -u TMUX LANG=C.UTF-8 /bin/sh -c \
    '"$1"; echo $? > "$2"' sh "$pkg/usr/bin/tarnwick" "$tmp/status"
  screen() { tmux -S "$socket" capture-pane -p -t tw; }
  shows() { screen | grep -qF -- "$1"; }
  wait_until shows "Command :" || fail "no main menu; the screen: $(screen)"
  screen | head -n 1 | grep -qF "Tarnwick v$version" || fail "title bar: $(screen | head -n 1)"
  tmux -S "$socket" send-keys -t tw Escape
  wait_until test -s "$tmp/status" || fail "tarnwick did not end after Esc; the screen: $(screen)"
  [ "$(cat "$tmp/status")" = 0 ] || fail "tarnwick ended with $(cat "$tmp/status")"
}

# The words bash would offer after the command line given (the last word is the
# one being completed), one a line.
complete_words() {
  bash -c '. /usr/share/bash-completion/bash_completion; . "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _tarnwickctl tarnwickctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' sh "$pkg/usr/share/bash-completion/completions/tarnwickctl" "$@"
}

expect_completion() {
  local want="$1"
  shift
  local got
  got="$(complete_words "$@" | sort | tr '\n' ' ')"
  [ "$got" = "$want " ] || fail "completing '$*' offers '$got', not '$want'"
}

tarnwickctl_step() {
  if [ ! -e "$pkg/usr/bin/tarnwickctl" ]; then
    [ "$ctl_expected" = 0 ] || fail "this tree builds tarnwickctl but the package lacks it"
    echo "SKIPPED: tarnwickctl is not built in this tree, so it is not in the package"
    exit 77
  fi
  write_sample
  echo "== tarnwickctl"
  local ctl="$pkg/usr/bin/tarnwickctl" out status=0
  out="$("$ctl" --version)" || fail "tarnwickctl --version failed"
  echo "$out"
  grep -qF "$version" <<<"$out" || fail "tarnwickctl --version does not say $version"
  (cd "$bbs" && env -u VEVIR "$ctl" check) || status=$?
  [ "$status" -eq 0 ] || fail "tarnwickctl check on a clean sample ended with $status"

  echo "== bash completion"
  [ -f "$pkg/usr/share/bash-completion/completions/tarnwickctl" ] ||
    fail "missing the bash completion of tarnwickctl"
  expect_completion "repair" tarnwickctl re
  expect_completion "list" tarnwickctl --bbs /tmp l
  expect_completion "--dry-run" tarnwickctl repair --d
  expect_completion "csv" tarnwickctl list --format c
  expect_completion "--bbs" tarnwickctl --b
  expect_completion "acknowledge add" tarnwickctl a

  echo "== schemas and examples"
  for name in check list find backup repair add change delete import acknowledge error; do
    [ -f "$pkg/usr/share/tarnwick/schemas/tarnwickctl-$name.schema.json" ] ||
      fail "missing the JSON schema of tarnwickctl $name"
  done
  for name in tarnwick-nightly tarnwick-nightly.service tarnwick-nightly-failed.service \
    tarnwick-nightly.timer \
    tarnwick.cron tarnwick.logrotate; do
    [ -f "$pkg/usr/share/doc/tarnwick/examples/$name" ] || fail "missing the example $name"
  done
}

case "$step" in
  build) build_step ;;
  programs) programs_step ;;
  tarnwickctl) tarnwickctl_step ;;
  *) fail "unknown step $step" ;;
esac
echo "package $step: all checks passed"
