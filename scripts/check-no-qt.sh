#!/usr/bin/env bash
# Fails when the command-line program or the update helper loads a Qt library: only the desktop window may.
# check-no-qt.sh BUILD_DIR
set -euo pipefail
dir=${1:?usage: check-no-qt.sh BUILD_DIR}
status=0
for program in kelvora kelvora-update-helper; do
    path=$(find "$dir/src" -type f -name "$program" -perm -u+x -print -quit)
    if [[ -z $path ]]; then
        # The command is always built; the helper only once its sources exist.
        if [[ $program == kelvora ]]; then
            echo "check-no-qt: $program not found under $dir/src" >&2
            status=1
        fi
        continue
    fi
    libraries=$(ldd "$path")
    if grep -i 'libQt' <<<"$libraries" >&2; then
        echo "check-no-qt: $path links Qt" >&2
        status=1
    else
        echo "check-no-qt: $path links no Qt"
    fi
done
exit "$status"
