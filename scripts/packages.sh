# Sourced by scripts/test and scripts/demo: installs the Debian packages given as
# arguments that are not installed yet. Nothing is fetched when all are present.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "error: missing packages (${missing[*]}) and neither root nor sudo" >&2
      return 1
    fi
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}"
}

# What building Tarnwick needs, and what its tests need on top.
BUILD_PACKAGES=(g++ cmake make libncurses-dev ncurses-base libcli11-dev nlohmann-json3-dev)
TEST_PACKAGES=(googletest libgtest-dev libgmock-dev libbenchmark-dev tmux python3 python3-jsonschema)
# The sanitizer build of the tests is made with clang and its sanitizer runtimes.
TEST_PACKAGES+=(clang libclang-rt-14-dev)
# A throw-away Samba server and an SMB2 client play a node on another machine.
TEST_PACKAGES+=(samba python3-impacket)

# What scripts/package needs to build and check the Debian package; the tests
# build it too.
PACKAGING_PACKAGES=(dpkg-dev file lintian groff-base man-db gzip bash-completion)
TEST_PACKAGES+=("${PACKAGING_PACKAGES[@]}")

# Only the benchmarks need these: SQLite and LMDB are references of the lookup
# benchmark; strace counts the system calls of the commands (scripts/bench).
BENCH_PACKAGES=(libsqlite3-dev liblmdb-dev strace)

# scripts/coverage and scripts/fuzz: clang with its profile and fuzzer runtimes,
# llvm-profdata and llvm-cov.
COVERAGE_PACKAGES=(clang llvm libclang-rt-14-dev)
FUZZ_PACKAGES=(clang llvm libclang-rt-14-dev)
