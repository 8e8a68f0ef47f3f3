#!/usr/bin/env bash
# Builds the release artefacts into dist/:
#   tovrin_<version>_amd64.deb  the Debian package (dependencies from the binary through shlibdeps)
#   Tovrin-<version>.zip        the relocatable bundle, Tovrin/ at its top level, marked as a bundle
#   latest.json                 the manifest a server publishes under releases/
#
#   scripts/package.sh [--build-dir DIR] [--no-build] [--out DIR] [--notes TEXT]
#                      [--server-url URL] [--public-key KEY] [--zip-url URL]
#                      [--sign-key MINISIGN_SECRET_KEY]
#
# --build-dir   build tree to package (default build-release, configured as Release with Debian's
#               hardening flags from dpkg-buildflags)
# --no-build    package the build tree as it is (tests package their own build this way)
# --server-url  the product server built into the program (configures and builds the tree with it)
# --public-key  the base64 line of the minisign public key the program accepts releases from
#               (configures and builds the tree with it)
# --zip-url     the manifest's "zip": absolute, or relative to the server's base address
#               (default releases/Tovrin-<version>.zip)
# --sign-key    a minisign secret key; adds "signature" to latest.json, its trusted comment
#               "Tovrin <version>".
# Reproducible: SOURCE_DATE_EPOCH (default: the time of the last commit) dates the changelog and
# every file in the archives, so packaging one build twice gives the same bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release" out="$root/dist" notes="" zip_url="" key="" build_it=1
server_url="" public_key="" configure=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --no-build) build_it=0; shift ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --server-url) server_url=$2; configure+=("-DTovrinServerURL=$2"); shift 2 ;;
    --public-key) public_key=$2; configure+=("-DTOVRIN_UPDATE_PUBLIC_KEY=$2"); shift 2 ;;
    --zip-url) zip_url=$2; shift 2 ;;
    --sign-key) key=$(realpath "$2"); shift 2 ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

if [ "$build_it" = 1 ]; then
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIN_TESTS=OFF -DTOVRIN_BENCH=OFF \
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" "${configure[@]}" >/dev/null
  cmake --build "$build" --target tovrin -j6
elif [ ${#configure[@]} -gt 0 ]; then
  cmake -S "$root" -B "$build" "${configure[@]}" >/dev/null
  cmake --build "$build" --target tovrin
else
  # Again with SOURCE_DATE_EPOCH, so the changelog carries the release's date.
  cmake -S "$root" -B "$build" >/dev/null
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package.sh: no project version in $build" >&2; exit 1; }
[ -n "$zip_url" ] || zip_url="releases/Tovrin-$version.zip"
zip_name="Tovrin-$version.zip"

mkdir -p "$out"
work=$(mktemp -d "$out/.package.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The Debian package.
cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
mv -f "$work/deb/tovrin_${version}_amd64.deb" "$out/"

# The bundle: the same install tree under a folder of its own, marked, with its installer.
cmake --install "$build" --component app --prefix "$work/bundle/Tovrin" --strip >/dev/null
cmake --install "$build" --component bundle --prefix "$work/bundle/Tovrin" >/dev/null
install -D -m 0755 "$root/scripts/install-bundle.sh" "$work/bundle/Tovrin/share/tovrin/install-bundle.sh"
# The same bytes every time: fixed times, a fixed order, no extra fields (-X), links as links (-y).
find "$work/bundle" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$work/bundle" && find Tovrin | LC_ALL=C sort | TZ=UTC zip -qX -y -@ "$work/$zip_name")
mv -f "$work/$zip_name" "$out/$zip_name"

# The manifest, written by jq so any text in the notes stays valid JSON.
sha=$(sha256sum "$out/$zip_name" | cut -d' ' -f1)
signature=""
if [ -n "$key" ]; then
  minisign -S -s "$key" -m "$out/$zip_name" -x "$work/$zip_name.minisig" -t "Tovrin $version" </dev/null >/dev/null
  signature=$(cat "$work/$zip_name.minisig")
fi
jq -n --arg version "$version" --arg zip "$zip_url" --arg sha256 "$sha" --arg notes "$notes" \
  --arg signature "$signature" \
  '{version: $version, zip: $zip, sha256: $sha256}
   + (if $notes == "" then {} else {notes: $notes} end)
   + (if $signature == "" then {} else {signature: $signature} end)' >"$work/latest.json"
mv -f "$work/latest.json" "$out/latest.json"
"$root/scripts/package-server.sh" --build-dir "$build" --out "$out" $([ "$build_it" = 1 ] || echo --no-build)
echo "$out/tovrin_${version}_amd64.deb"
echo "$out/$zip_name"
echo "$out/latest.json"
