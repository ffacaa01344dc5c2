#!/bin/sh
# Builds the packages a second time from the same source, as a clone at another path would: the
# source is mounted at a fresh folder (private mount namespace, root), the build folder is another
# one, the compiler cache is off, and only the programs are built (MORVELLE_TESTS=OFF, as the
# README's studio build), at a lower priority than the tests that run meanwhile. The packages go to OUT/default. The same build is then configured under
# a studio's names and packed again into OUT/studio.
#
# When the main build went through a compiler launcher (ccache rewrites paths below its base
# folder into relative ones, which changes the debug information), a clean build of the main
# build's settings goes to OUT/reference as the bytes to compare with; otherwise the main build's
# own packages are.
#
#   second_build.sh SOURCE_DIR MAIN_BUILD_DIR OUT
set -eu
top=$1
main=$2
out=$3
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d /tmp/morvelle-second-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

# The main build's settings that reach the programs or the packages, one -D argument a line.
sed -n -E 's/^((MORVELLE_[A-Z0-9_]+|CMAKE_BUILD_TYPE|CMAKE_CXX_FLAGS|CMAKE_C_FLAGS|CMAKE_EXE_LINKER_FLAGS):[A-Z]+=.*)$/-D\1/p' \
  "$main/CMakeCache.txt" | grep -v -E '^-D(MORVELLE_TESTS|MORVELLE_BENCH|MORVELLE_FUZZ):' \
  > "$work/settings" || true
echo "-DMORVELLE_TESTS=OFF" >> "$work/settings"

# build TREE PACKAGES [ARGUMENT...]: the source mounted at $work/TREE/src, built in
# $work/TREE/build with the main build's settings and the arguments (one a line in a file, so
# that values keep their blanks), packed into $work/TREE/PACKAGES. The compiler cache and any
# compiler launcher the caller set are off.
build() {
  tree=$1
  packages=$2
  shift 2
  mkdir -p "$work/$tree/src" "$work/$tree/build"
  cp "$work/settings" "$work/$tree/arguments"
  for argument in "$@"; do
    printf '%s\n' "$argument" >> "$work/$tree/arguments"
  done
  start=$(date +%s)
  env -u CMAKE_CXX_COMPILER_LAUNCHER -u CMAKE_C_COMPILER_LAUNCHER CCACHE_DISABLE=1 \
    unshare -m --propagation private sh -euc '
      mount --bind "$1" "$2/src"
      cd "$2/src"
      packages=$3
      set --
      while IFS= read -r argument; do set -- "$@" "$argument"; done < ../arguments
      cmake -S . -B ../build "$@" > ../configure.log
      nice -n 10 cmake --build ../build -j "$(nproc)" > ../build.log
      cd ../build
      cpack -G DEB -B "../$packages" > ../cpack.log' \
    sh "$top" "$work/$tree" "$packages" || {
      cat "$work/$tree"/*.log >&2
      return 1
    }
  echo "second_build: $tree/$packages built and packed in $(($(date +%s) - start)) s"
  mkdir -p "$out/$packages"
  cp "$work/$tree/$packages"/*.deb "$out/$packages/"
}

build second default

if grep -q -E '^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]+=.+$' "$main/CMakeCache.txt"; then
  build third reference
  rm -rf "$work/third"
fi

# A studio's names: the second build configured again, so only what they reach is redone.
build second studio -DMORVELLE_PACKAGE_NAME=acme-launcher \
  -DMORVELLE_PUBLISH_PACKAGE_NAME=acme-publish -DMORVELLE_PACKAGE_VERSION=2.5+acme1 \
  "-DMORVELLE_PACKAGE_MAINTAINER=Acme Games <packages@acme-games.example>" \
  -DMORVELLE_HOMEPAGE=https://play.acme-games.example/launcher/
