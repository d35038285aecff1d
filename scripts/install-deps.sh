#!/usr/bin/env bash
# Installs from Debian whatever the build (and, with --test, the test suite) needs and is missing.
# Idempotent and quiet when everything is present.
set -euo pipefail

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
                libpcre2-dev zlib1g-dev)
TEST_PACKAGES=(clang-format libgtest-dev libgmock-dev libbenchmark-dev python3 util-linux
               clang libclang-rt-14-dev libfuzzer-14-dev
               udftools p7zip-full xorriso genisoimage libcdio-utils python3-pycdlib cdrskin dvd+rw-tools
               openssl iproute2 hyperfine time unzip
               # The build scripts compile through it when present; CI keeps its cache between runs.
               ccache)
# The icon theme gives screenshots under a bare X server the symbolic icons a desktop would.
GUI_PACKAGES=(qt6-base-dev qt6-svg-dev xvfb xauth adwaita-icon-theme)
# The package runtime (built and tested with the rest when these are present): libsquashfuse and libfuse3 with
# the decompressors libsquashfuse links, mksquashfs and FUSE's mount helper for its tests.
RUNTIME_PACKAGES=(libsquashfuse-dev libfuse3-dev zlib1g-dev liblzma-dev liblzo2-dev liblz4-dev libzstd-dev
                  squashfs-tools fuse3)
# scripts/package.sh: the desktop file check and the Wayland platform plug-in that the package bundles.
PACKAGE_PACKAGES=(desktop-file-utils qt6-wayland)

wanted=("${BUILD_PACKAGES[@]}")
for arg in "$@"; do
  case "$arg" in
    --test) wanted+=("${TEST_PACKAGES[@]}" "${RUNTIME_PACKAGES[@]}") ;;
    --package) wanted+=("${RUNTIME_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}") ;;
    --gui) wanted+=("${GUI_PACKAGES[@]}") ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "Installing from Debian: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
