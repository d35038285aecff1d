#!/usr/bin/env bash
# Checks a built package as a user would start it: check-package.sh Kelvora-VERSION-x86_64.AppImage
# The self-checks and the doctor through FUSE, the same from an extracted copy, and that the tools the program
# starts load the system's libraries, not the bundled ones. --package-smoke needs a display; without one it
# runs under xvfb-run.
set -euo pipefail
image=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

smoke() {
  if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then "$@" --package-smoke; else xvfb-run -a "$@" --package-smoke; fi
}

echo "== through FUSE"
"$image" --build-info || fail "--build-info"
smoke "$image" || fail "--package-smoke"
"$image" --doctor >"$work/doctor.txt" || true
grep -q cdrskin "$work/doctor.txt" || fail "--doctor printed no cdrskin line"
cat "$work/doctor.txt"

echo "== tools started by the program see the system's libraries"
# Stand-ins first on the search path record the environment they were started with and the libraries the
# real tools then resolve, and run the real tools.
mkdir "$work/bin"
for tool in cdrskin xorrisofs; do
  real=$(command -v "$tool") || { echo "$tool is not installed: skipped"; continue; }
  cat >"$work/bin/$tool" <<STANDIN
#!/bin/sh
{ echo "$tool LD_LIBRARY_PATH=\${LD_LIBRARY_PATH-(unset)}"; LD_TRACE_LOADED_OBJECTS=1 "$real"; } >>"$work/seen.txt" 2>&1
if [ "$tool" = cdrskin ] && command -v xorrisofs >/dev/null; then xorrisofs -version >/dev/null 2>&1; fi
exec "$real" "\$@"
STANDIN
  chmod +x "$work/bin/$tool"
done
# Once without a search path of the caller's (the tools must get none) and once with one (they get it back).
(unset LD_LIBRARY_PATH; PATH=$work/bin:$PATH "$image" --doctor >/dev/null 2>&1) || true
PATH=$work/bin:$PATH LD_LIBRARY_PATH=/nonexistent/caller/lib "$image" --doctor >/dev/null 2>&1 || true
cat "$work/seen.txt" 2>/dev/null || fail "the doctor started no tool"
if grep -q '/\.mount_' "$work/seen.txt"; then fail "a tool resolved a library inside the package"; fi
grep -q 'cdrskin LD_LIBRARY_PATH=(unset)' "$work/seen.txt" || fail "cdrskin got a library path it was not given"
grep -q 'xorrisofs LD_LIBRARY_PATH=(unset)' "$work/seen.txt" || fail "xorrisofs got a library path it was not given"
grep -q 'cdrskin LD_LIBRARY_PATH=/nonexistent/caller/lib' "$work/seen.txt" || fail "the caller's path was not restored"

echo "== without FUSE: --appimage-extract"
(cd "$work" && "$image" --appimage-extract >/dev/null) || fail "--appimage-extract"
"$work/squashfs-root/AppRun" --build-info || fail "extracted --build-info"
smoke "$work/squashfs-root/AppRun" || fail "extracted --package-smoke"
exit "$status"
