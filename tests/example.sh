#!/usr/bin/env bash
# example.sh BUILD SOURCE DIR [CXXFLAGS [LDFLAGS]]: installs the library of BUILD (its runtime
# and development files) into DIR, then builds examples/list.cpp against what was installed
# twice, with the flags of BUILD, once found with pkg-config and once with CMake's
# find_package(kelmor), and runs both on a tape that kelmor-mktape writes: each must list its
# files.
set -u
build=$1 src=$2 dir=$3 cxxflags=${4:-} ldflags=${5:-}
rm -rf "$dir" && mkdir -p "$dir" || exit 1
fail() { echo "$*"; exit 1; }
for c in lib dev; do
    cmake --install "$build" --prefix "$dir/usr" --component "$c" >"$dir/install.log" 2>&1 ||
        fail "cmake --install --component $c: $(cat "$dir/install.log")"
done
lib=$(dirname "$(find "$dir/usr" -name 'libkelmor.so.1' | head -n 1)")
[ -n "$lib" ] || fail "no libkelmor.so.1 installed: $(find "$dir/usr")"
printf 'a line\n' >"$dir/a.txt"
"$build/kelmor-mktape" -o "$dir/t.tap" -d 1999-01-01 -u 1,2 "$dir/a.txt" || fail "kelmor-mktape"
want='[1,2] a.txt 1 512'

c++ -std=c++20 $cxxflags $ldflags -o "$dir/list-pc" "$src/examples/list.cpp" \
    $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs kelmor) || fail "pkg-config build"
got=$(LD_LIBRARY_PATH=$lib "$dir/list-pc" "$dir/t.tap") || fail "list-pc failed: $got"
[ "$got" = "$want" ] || fail "list-pc printed: $got"

mkdir -p "$dir/proj"
cat >"$dir/proj/CMakeLists.txt" <<EOT
cmake_minimum_required(VERSION 3.25)
project(list LANGUAGES CXX)
find_package(kelmor 1 REQUIRED)
add_executable(list $src/examples/list.cpp)
target_link_libraries(list PRIVATE kelmor::kelmor)
EOT
cmake -S "$dir/proj" -B "$dir/proj/build" -DCMAKE_PREFIX_PATH="$dir/usr" \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$dir/cmake.log" 2>&1 &&
    cmake --build "$dir/proj/build" >>"$dir/cmake.log" 2>&1 || fail "find_package build: $(cat "$dir/cmake.log")"
got=$(LD_LIBRARY_PATH=$lib "$dir/proj/build/list" "$dir/t.tap") || fail "list failed: $got"
[ "$got" = "$want" ] || fail "list printed: $got"
echo "ok: $want"
