# shellcheck shell=bash
# Shared by the project's scripts: ccache settings that let a fresh clone in another
# folder reuse what an earlier build compiled.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# Tests that may run side by side do (the others are marked to run alone): one more than
# the cores, as each spends part of its time starting and stopping its own namespace, bus
# and keyring rather than computing (two cores: the sanitized unit tests 117 s, 93 s so).
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(($(nproc) + 1))}"
