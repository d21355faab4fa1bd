#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) on the C++ files that changed, with the compile commands of a
# configured build directory.
#
#   tidy.sh BUILD_DIR [FILE...]
#
# Without FILE: the .cpp and .h files that differ from the merge base with main (committed or
# not); when there is no such difference (main itself, as in CI's clone), those of the last
# commit. TIDY_ALL=1 checks every file of the build. A changed header is checked through the
# .cpp of the same name beside it. JOBS files are checked at once (default: nproc); at most
# TIDY_MAX (10) changed files, so that CI stays quick after a large merge.
set -euo pipefail
build=$(realpath "${1:?usage: tidy.sh BUILD_DIR [FILE...]}")
shift
cd "$(dirname "$0")/.."
root=$PWD

db=$build/compile_commands.json
[[ -f "$db" ]] || {
  echo "tidy.sh: no $db; configure the build first" >&2
  exit 1
}

# libstdc++ 12 offers std::expected only to compilers with C++20 concepts, which clang-tidy 14
# lacks; any newer one serves.
tidy=${CLANG_TIDY:-}
if [[ -z "$tidy" ]]; then
  for candidate in clang-tidy-19 clang-tidy; do
    if command -v "$candidate" >/dev/null; then
      tidy=$candidate
      break
    fi
  done
fi
[[ -n "$tidy" ]] || {
  echo "tidy.sh: no clang-tidy (scripts/install-deps.sh dev)" >&2
  exit 1
}

changed=()
if (($#)); then
  changed=("$@")
elif [[ "${TIDY_ALL:-}" == 1 ]]; then
  mapfile -t changed < <(git ls-files '*.cpp')
else
  base=$(git merge-base HEAD main 2>/dev/null || true)
  if [[ -n "$base" ]]; then
    mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.h')
  fi
  if ((${#changed[@]} == 0)) && git rev-parse -q --verify HEAD~1 >/dev/null; then
    mapfile -t changed < <(git diff --name-only --diff-filter=d HEAD~1 -- '*.cpp' '*.h')
  fi
fi

# Only files the build compiles have compile commands (the fuzz targets, for one, are not in a
# default build).
files=()
declare -A seen=()
for f in "${changed[@]}"; do
  f=${f#./}
  [[ "$f" == *.h ]] && f=${f%.h}.cpp
  [[ -f "$f" && -z "${seen[$f]:-}" ]] || continue
  seen[$f]=1
  grep -qF "\"file\": \"$root/$f\"" "$db" && files+=("$f")
done

if ((${#files[@]} == 0)); then
  echo "tidy: no changed file to check"
  exit 0
fi
# A file costs tens of seconds; a large change (a merge) is checked in part, and says so.
max=${TIDY_MAX:-10}
if [[ "${TIDY_ALL:-}" != 1 ]] && ((${#files[@]} > max)); then
  echo "tidy: ${#files[@]} changed files; checking the first $max (TIDY_MAX), TIDY_ALL=1 checks every file"
  files=("${files[@]:0:max}")
fi
echo "tidy: $("$tidy" --version | grep -m1 -o 'version [0-9.]*'), ${#files[@]} file(s)"
# The compile commands carry g++'s own warning options, which clang does not know, and -Werror,
# under which clang reports libstdc++ 12 calling its own deprecated get_temporary_buffer
# (stable_sort, stable_partition) at our call site, as in the fuzz build. The status
# is xargs's: non-zero when any file had a finding (WarningsAsErrors) or did not parse.
status=0
printf '%s\n' "${files[@]}" |
  xargs -P "${JOBS:-$(nproc)}" -n 1 "$tidy" -p "$build" --quiet \
    --header-filter="^$root/(cmd|internal|common|tests|bench|fuzz)/" \
    --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-deprecated-declarations 2>&1 |
  { grep -v '^[0-9]* warnings\? generated\.$' || true; } || status=$?
exit $status
