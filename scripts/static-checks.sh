#!/usr/bin/env bash
# clang-format, cppcheck and clang-tidy over the project's own sources; any finding fails the run.
#   scripts/static-checks.sh BUILD_DIR    (a configured build with compile_commands.json)
# clang-tidy checks what this system compiles (the compile database's own files); cppcheck reads
# every source, the other system's included.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:?usage: scripts/static-checks.sh BUILD_DIR}
database="$build_dir/compile_commands.json"
[ -f "$database" ] || { echo "static-checks: no $database (configure with CMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2; exit 2; }
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

mapfile -t sources < <(git ls-files 'src/*.cpp' 'tools/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp')

# The layout is .clang-format's, where the clang-format of the check's own release (Debian 12's) can say so:
# other releases lay out a few constructs differently.
mapfile -t formatted < <(git ls-files '*.cpp' '*.h' '*.mm' | grep -v '^tests/model_regressions/')
if command -v clang-format >/dev/null 2>&1 && clang-format --version | grep -q ' 14\.'; then
  echo "static-checks: clang-format (${#formatted[@]} files)" >&2
  clang-format --dry-run --Werror "${formatted[@]}"
else
  echo "static-checks: no clang-format 14 here; the layout is not checked" >&2
fi
echo "static-checks: cppcheck (${#sources[@]} files)" >&2
# model_file.cpp's descriptor is closed by a guard that cppcheck does not follow.
cppcheck --quiet --error-exitcode=1 --enable=warning,performance --std=c++17 --inline-suppr \
  --library=googletest --suppress=resourceLeak:src/face_detector/model_file.cpp \
  -j "$jobs" -I src/face_detector/include -I src/face_detector -I src/text -I src/posix/include -I src/presence_detector/include -I src/presence_detector/include/presence -I src/presence_detector -I tools \
  -I tests/support "${sources[@]}"

mapfile -t compiled < <(python3 - "$database" "$PWD" <<'PY'
import json, os, sys
root = os.path.realpath(sys.argv[2])
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.split(os.sep)[0] in ("src", "tools", "tests", "bench") and rel not in seen:
        seen.add(rel)
        print(rel)
PY
)
echo "static-checks: clang-tidy (${#compiled[@]} files)" >&2
# clang-tidy prints its findings on standard output; its "N warnings generated" notes go to standard error.
printf '%s\n' "${compiled[@]}" | xargs -P "$jobs" -n 4 clang-tidy -p "$build_dir" --quiet 2>/dev/null
echo "static-checks: clean" >&2
