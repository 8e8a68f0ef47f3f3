#!/bin/sh
# Installs a Tovrin bundle for the current user, without root:
#   the bundle in DIR (default ~/.local/opt/Tovrin), where it updates itself,
#   a desktop entry app.tovrin.Tovrin.desktop in ~/.local/share/applications,
#   the icons in ~/.local/share/icons/hicolor, and a `tovrin` link in ~/.local/bin.
#
#   install-bundle.sh [--from BUNDLE] [DIR]
#   install-bundle.sh --uninstall [DIR]
#
# BUNDLE is a Tovrin/ folder or a Tovrin-<version>.zip. Without it: the bundle this script came in
# (Tovrin/share/tovrin/install-bundle.sh), else the newest dist/Tovrin-*.zip of the source tree.
# DIR must be missing, empty, or a Tovrin bundle: anything else is refused and left as it is. An
# existing bundle in DIR is replaced by two renames, so DIR always holds a complete copy.
# --uninstall removes the bundle, the link, the desktop entry and the icons; the settings, the
# keyring entry and the resume stay.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
from="" uninstall=0
while [ $# -gt 0 ]; do
  case "$1" in
    --from) from=$2; shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
dir=${1:-$HOME/.local/opt/Tovrin}
case "$dir" in
  *'
'*) echo "install-bundle.sh: a folder name with a line break is not supported" >&2; exit 2 ;;
  /*) ;;
  *) dir="$PWD/$dir" ;;
esac
# "DIR/" and "DIR//" name DIR.
while [ "${dir%/}" != "$dir" ] && [ "$dir" != / ]; do dir=${dir%/}; done
[ "$dir" != / ] || { echo "install-bundle.sh: refusing to install into /" >&2; exit 2; }

data=${XDG_DATA_HOME:-$HOME/.local/share}
link="$HOME/.local/bin/tovrin"
entry="$data/applications/app.tovrin.Tovrin.desktop"
sizes="16 32 48 64 128 256"

# A Tovrin bundle carries the manifest packaging wrote.
is_bundle() {
  [ -f "$1/share/tovrin/bundle.json" ] && grep -q '"id": *"app.tovrin.Tovrin"' "$1/share/tovrin/bundle.json"
}

if [ "$uninstall" = 1 ]; then
  if [ -e "$dir" ] && ! is_bundle "$dir"; then
    echo "install-bundle.sh: $dir is not a Tovrin bundle; nothing removed" >&2; exit 1
  fi
  rm -rf -- "$dir" "$dir.update-backup"
  if [ -L "$link" ] && [ "$(readlink "$link")" = "$dir/bin/tovrin" ]; then rm -f -- "$link"; fi
  rm -f -- "$entry" "$data/icons/hicolor/scalable/apps/app.tovrin.Tovrin.svg"
  for size in $sizes; do rm -f -- "$data/icons/hicolor/${size}x${size}/apps/app.tovrin.Tovrin.png"; done
  command -v update-desktop-database >/dev/null && update-desktop-database -q "$data/applications" || true
  echo "Removed Tovrin from $dir (settings, keyring entry and resume kept)"
  exit 0
fi

if [ -e "$dir" ] || [ -L "$dir" ]; then
  if [ ! -d "$dir" ] || [ -L "$dir" ]; then
    echo "install-bundle.sh: $dir exists and is not a folder; nothing changed" >&2; exit 1
  fi
  if [ -n "$(ls -A "$dir")" ] && ! is_bundle "$dir"; then
    echo "install-bundle.sh: $dir is not empty and holds no Tovrin bundle; nothing changed" >&2
    echo "Choose a new folder, or empty this one first." >&2
    exit 1
  fi
fi

if [ -z "$from" ]; then
  if [ -x "$here/../../bin/tovrin" ]; then
    from=$(cd "$here/../.." && pwd)
  else
    from=$(ls -1 "$here/../dist/"Tovrin-*.zip 2>/dev/null | sort -V | tail -n 1)
    [ -n "$from" ] || { echo "install-bundle.sh: no bundle given and none in dist/" >&2; exit 2; }
  fi
fi

parent=$(dirname "$dir")
mkdir -p "$parent"
# Staged beside the destination, on the same file system, so the swap is renames.
stage=$(mktemp -d "$parent/.tovrin-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
if [ -d "$from" ]; then
  cp -a "$from" "$stage/Tovrin"
else
  command -v unzip >/dev/null || { echo "install-bundle.sh: unpacking $from needs unzip; or unpack it first and run Tovrin/share/tovrin/install-bundle.sh" >&2; exit 1; }
  (cd "$stage" && unzip -qq "$(realpath "$from")" >/dev/null) || { echo "install-bundle.sh: can't unpack $from" >&2; exit 1; }
fi
[ -x "$stage/Tovrin/bin/tovrin" ] && is_bundle "$stage/Tovrin" || {
  echo "install-bundle.sh: $from holds no Tovrin bundle" >&2; exit 1; }

# The bundle brings the program, not the system's libraries: name the packages that are missing.
missing=$(ldd "$stage/Tovrin/bin/tovrin" 2>/dev/null | awk '/not found/ { print $1 }' | sort -u)
if [ -n "$missing" ]; then
  echo "install-bundle.sh: these libraries are missing: $(echo $missing)" >&2
  packages=$(for lib in $missing; do
    case "$lib" in
      libcrypto.so.*|libssl.so.*) echo "libssl${lib##*.so.}" ;;
      *) stem=${lib%%.so.*}; version=${lib##*.so.}
         stem=$(echo "$stem" | tr 'A-Z_' 'a-z-')
         case "$stem" in *[0-9]) echo "$stem-$version" ;; *) echo "$stem$version" ;; esac ;;
    esac
  done | sort -u)
  echo "Install them with: sudo apt install $(echo $packages)" >&2
  exit 1
fi

if [ -e "$dir" ]; then
  rm -rf "$dir.update-backup"
  mv -T "$dir" "$dir.update-backup"
  if mv -T "$stage/Tovrin" "$dir"; then rm -rf "$dir.update-backup"; else mv -T "$dir.update-backup" "$dir"; exit 1; fi
else
  mv -T "$stage/Tovrin" "$dir"
fi

mkdir -p "$HOME/.local/bin"
ln -sfn "$dir/bin/tovrin" "$link"

for icon in "$dir"/share/icons/hicolor/*/apps/app.tovrin.Tovrin.*; do
  [ -e "$icon" ] || continue
  relative=${icon#"$dir/share/"}
  mkdir -p "$data/$(dirname "$relative")"
  cp "$icon" "$data/$relative"
done
touch "$data/icons/hicolor"

# Exec names the ~/.local/bin/tovrin link, not the bundle: a "%" in DIR would be a field code, and
# GLib looks for the program before it undoes "%%". The path goes in double quotes with
# " ` $ \ escaped, % doubled, then every backslash doubled once more for the string syntax.
exec_path=$(printf '%s' "$link" | sed -e 's/%/%%/g' -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')
mkdir -p "$data/applications"
EXEC_LINE="Exec=\"$exec_path\"" awk '/^Exec=/ { print ENVIRON["EXEC_LINE"]; next } { print }' \
  "$dir/share/applications/app.tovrin.Tovrin.desktop" >"$entry.new"
mv -f "$entry.new" "$entry"
command -v update-desktop-database >/dev/null && update-desktop-database -q "$data/applications" || true

echo "Installed Tovrin in $dir"
case ":$PATH:" in *":$HOME/.local/bin:"*) ;; *) echo "Add ~/.local/bin to PATH to start it as 'tovrin'." ;; esac
