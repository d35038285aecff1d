#!/usr/bin/env bash
# Fails when a library under src/ includes a header of a library it may not use. The table below is the one
# statement of the layer order: each library names the libraries it builds on directly, and may include
# headers of those and of everything they may use in turn. A folder under src/ missing from the table fails
# too, so a new library must be placed before it can be built.
set -euo pipefail
cd "$(dirname "$0")/.."
src=${1:-src}

declare -A USES=(
    [utf8]=""
    [core]="utf8"
    [discimage]="utf8"
    [filesystem]="core discimage"
    [net]="core"
    [updates]="net"
    [diagnostics]="net"
    [optical]="updates"
    [verify]="filesystem optical diagnostics"
    [engine]="verify"
    [workflows]="engine"
    [cli]="workflows"
    [helper]="updates"
    [gui]="cli helper"
)

# Everything a library may include, itself and all it builds on, directly or not.
allowed() {
    local todo=("$1") seen=" " layer
    while ((${#todo[@]})); do
        layer=${todo[0]}
        todo=("${todo[@]:1}")
        [[ $seen == *" $layer "* ]] && continue
        seen+="$layer "
        # shellcheck disable=SC2206
        todo+=(${USES[$layer]})
    done
    echo "$seen"
}

status=0
for folder in "$src"/*/; do
    layer=$(basename "$folder")
    if [[ ! -v USES[$layer] ]]; then
        echo "check-layers: $src/$layer is not in the layer table of scripts/check-layers.sh" >&2
        status=1
        continue
    fi
    may=$(allowed "$layer")
    while IFS=: read -r file line text; do
        used=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")
        [[ -v USES[$used] ]] || continue
        if [[ $may != *" $used "* ]]; then
            echo "check-layers: $file:$line: $layer may not include $used: $text" >&2
            status=1
        fi
    # Our headers are included with quotes; angle brackets are system and third-party headers (<net/if.h>).
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$folder" || true)
done
exit "$status"
