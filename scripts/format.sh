#!/usr/bin/env bash
# Formats our C and C++ with the project's .clang-format; --check only reports files that differ
# (the test command runs it so).
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.h' '*.cpp' '*.c' | grep -E '^(kernel|source|host|devcluster|util|tests|bench)/' || true)
[ -n "$files" ] || exit 0
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run -Werror $files
else
  clang-format -i $files
fi
