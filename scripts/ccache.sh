# Sourced by the build scripts: sets ccache_args to the CMake arguments that compile through ccache when it
# is installed, and to arguments that clear an earlier choice when it is not, so that a build folder made
# with it still builds once it is gone. A cold or missing cache only costs time; CCACHE_DISABLE=1 bypasses it.
ccache_args=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if command -v ccache >/dev/null; then
  ccache_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Every clone of the repository shares the cache (CI clones afresh for each run): paths below the clone are
  # hashed relative to it. The exception evidence reads relative source names against the build tree.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  # Room for the plain, sanitizer and fuzz builds of the whole tree at once.
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
fi
