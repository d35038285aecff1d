# Sourced by the screenshot scripts: shots_setup DEFAULT_OUTPUT TARGET... installs the window's packages,
# configures the build folder ($KELVORA_BUILD_DIR or build) when it is new and builds the targets. Sets
# `out` (the first argument of the calling script, else DEFAULT_OUTPUT) and `build`, both absolute.
shots_setup() {
  local default=$1
  shift
  out=$(realpath -m "${script_output:-$default}")
  build=$(realpath -m "${KELVORA_BUILD_DIR:-build}")
  scripts/install-deps.sh --gui
  [[ -f $build/build.ninja ]] ||
    cmake -S . -B "$build" -G Ninja -DKELVORA_WERROR=ON -DKELVORA_GUI=ON -DKELVORA_TESTS=ON >/dev/null
  ninja -C "$build" "$@" | grep -vE '^\[[0-9]+/[0-9]+\] |^ninja: (Entering|Leaving|no work)' || true
  mkdir -p "$out"
}
