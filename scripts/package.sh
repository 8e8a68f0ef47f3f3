#!/usr/bin/env bash
# Builds the release artefacts into dist/:
#   tovrin_<version>_amd64.deb  the Debian package (dependencies from the binary through shlibdeps)
#   Tovrin.zip                  the relocatable bundle, Tovrin/ at its top level
#   latest.json                 the manifest a server publishes under releases/
#
#   scripts/package.sh [--build-dir DIR] [--no-build] [--out DIR] [--notes TEXT]
#                      [--zip-url URL] [--sign-key MINISIGN_SECRET_KEY]
#
# --build-dir  build tree to package (default build-release, configured as Release)
# --no-build   package the build tree as it is (tests package their own build this way)
# --zip-url    the manifest's "zip": absolute, or relative to the server's base address
#              (default releases/Tovrin.zip)
# --sign-key   a minisign secret key; adds "signature" to latest.json. Builds that set
#              TOVRIN_UPDATE_PUBLIC_KEY accept only releases signed with the matching key.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release" out="$root/dist" notes="" zip_url="releases/Tovrin.zip" key="" build_it=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --no-build) build_it=0; shift ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --zip-url) zip_url=$2; shift 2 ;;
    --sign-key) key=$(realpath "$2"); shift 2 ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ "$build_it" = 1 ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIN_TESTS=OFF -DTOVRIN_BENCH=OFF >/dev/null
  cmake --build "$build" --target tovrin -j6
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package.sh: no project version in $build" >&2; exit 1; }

mkdir -p "$out"
work=$(mktemp -d "$out/.package.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The Debian package.
cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
mv -f "$work/deb/tovrin_${version}_amd64.deb" "$out/"

# The bundle: the same install tree under a folder of its own, with its installer.
cmake --install "$build" --component app --prefix "$work/bundle/Tovrin" --strip >/dev/null
cmake --install "$build" --component bundle --prefix "$work/bundle/Tovrin" >/dev/null
install -D -m 0755 "$root/scripts/install-bundle.sh" "$work/bundle/Tovrin/share/tovrin/install-bundle.sh"
(cd "$work/bundle" && zip -qry -X "$work/Tovrin.zip" Tovrin)
mv -f "$work/Tovrin.zip" "$out/Tovrin.zip"

json() {
  local s=$1
  s=${s//\\/\\\\}; s=${s//\"/\\\"}; s=${s//$'\n'/\\n}; s=${s//$'\r'/\\r}; s=${s//$'\t'/\\t}
  printf '"%s"' "$s"
}
sha=$(sha256sum "$out/Tovrin.zip" | cut -d' ' -f1)
{
  printf '{\n  "version": %s,\n  "zip": %s,\n  "sha256": %s' "$(json "$version")" "$(json "$zip_url")" "$(json "$sha")"
  [ -n "$notes" ] && printf ',\n  "notes": %s' "$(json "$notes")"
  if [ -n "$key" ]; then
    minisign -S -s "$key" -m "$out/Tovrin.zip" -x "$work/Tovrin.zip.minisig" -t "Tovrin $version" </dev/null >/dev/null
    printf ',\n  "signature": %s' "$(json "$(cat "$work/Tovrin.zip.minisig")")"
  fi
  printf '\n}\n'
} >"$work/latest.json"
mv -f "$work/latest.json" "$out/latest.json"
"$root/scripts/package-server.sh" --build-dir "$build" --out "$out" $([ "$build_it" = 1 ] || echo --no-build)
echo "$out/tovrin_${version}_amd64.deb"
echo "$out/Tovrin.zip"
echo "$out/latest.json"
