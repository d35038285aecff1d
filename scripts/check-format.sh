#!/usr/bin/env bash
# Fails when a C++ file differs from what clang-format makes of it with the repository's .clang-format.
# check-format.sh          every tracked C++ file
# check-format.sh BASE     only the C++ files changed since the commit BASE (committed or not)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -gt 0 ]]; then
    mapfile -t files < <({ git diff --name-only --diff-filter=d "$1" -- '*.cpp' '*.h'; \
                           git ls-files --others --exclude-standard -- '*.cpp' '*.h'; } | sort -u)
else
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
fi
[[ ${#files[@]} -eq 0 ]] && exit 0
status=0
for file in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$file" 2>/dev/null; then
        echo "check-format: $file is not formatted (clang-format -i $file)" >&2
        status=1
    fi
done
exit "$status"
