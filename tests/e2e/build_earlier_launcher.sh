#!/bin/sh
# Builds the launcher of an earlier commit once, for the tests that check that launchers already in
# players' hands keep working with trees published today: SOURCE_REPO COMMIT OUT_DIR. The sources
# come from git (nothing is fetched), the build uses the same compiler cache as the project's own, and
# the binary is kept in OUT_DIR/bin, so later runs only print its path.
set -eu
repo=$1 commit=$2 out=$3
binary="$out/bin/veldrith-launcher"
mkdir -p "$out"
exec 9>"$out/lock"
flock 9
if [ ! -x "$binary" ]; then
    rm -rf "$out/src"
    mkdir -p "$out/src" "$out/bin"
    git -C "$repo" archive "$commit" | tar -x -C "$out/src"
    launcher=""
    if command -v ccache >/dev/null 2>&1; then
        launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
    fi
    # Built without a key (the tests give one at run time); earlier sources ignore the option.
    # The build directory sits inside the sources as the project's own does, so that the compiler
    # cache sees the same relative paths and finds what it compiled before.
    # shellcheck disable=SC2086
    cmake -S "$out/src" -B "$out/src/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRITH_ALLOW_UNSIGNED=ON $launcher >"$out/configure.log" 2>&1
    cmake --build "$out/src/build" --target veldrith-launcher -j2 >"$out/build.log" 2>&1
    cp "$out/src/build/bin/veldrith-launcher" "$binary.tmp"
    mv "$binary.tmp" "$binary"
    rm -rf "$out/src"
fi
echo "$binary"
