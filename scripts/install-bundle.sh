#!/bin/sh
# Installs a Tovrin bundle for the current user, without root:
#   the bundle in DIR (default ~/.local/opt/Tovrin), where it updates itself,
#   a desktop entry app.tovrin.Tovrin.desktop in ~/.local/share/applications,
#   the icon in ~/.local/share/icons/hicolor, and a `tovrin` link in ~/.local/bin.
#
#   install-bundle.sh [--from BUNDLE] [DIR]
#
# BUNDLE is a Tovrin/ folder or a Tovrin.zip. Without it: the bundle this script came in
# (Tovrin/share/tovrin/install-bundle.sh), else dist/Tovrin.zip of the source tree.
# An existing copy in DIR is replaced by two renames, so DIR always holds a complete copy.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
from=""
while [ $# -gt 0 ]; do
  case "$1" in
    --from) from=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
dir=${1:-$HOME/.local/opt/Tovrin}
if [ -z "$from" ]; then
  if [ -x "$here/../../bin/tovrin" ]; then from=$(cd "$here/../.." && pwd); else from="$here/../dist/Tovrin.zip"; fi
fi
case "$dir" in
  *'
'*) echo "install-bundle.sh: a folder name with a line break is not supported" >&2; exit 2 ;;
  /*) ;;
  *) dir="$PWD/$dir" ;;
esac

data=${XDG_DATA_HOME:-$HOME/.local/share}
parent=$(dirname "$dir")
mkdir -p "$parent"
# Staged beside the destination, on the same file system, so the swap is renames.
stage=$(mktemp -d "$parent/.tovrin-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
if [ -d "$from" ]; then
  cp -a "$from" "$stage/Tovrin"
else
  (cd "$stage" && unzip -qq "$(realpath "$from")" >/dev/null) || { echo "install-bundle.sh: can't unpack $from" >&2; exit 1; }
fi
[ -x "$stage/Tovrin/bin/tovrin" ] || { echo "install-bundle.sh: $from holds no Tovrin bundle" >&2; exit 1; }

if [ -e "$dir" ]; then
  rm -rf "$dir.update-backup"
  mv -T "$dir" "$dir.update-backup"
  if mv -T "$stage/Tovrin" "$dir"; then rm -rf "$dir.update-backup"; else mv -T "$dir.update-backup" "$dir"; exit 1; fi
else
  mv -T "$stage/Tovrin" "$dir"
fi

mkdir -p "$HOME/.local/bin"
ln -sfn "$dir/bin/tovrin" "$HOME/.local/bin/tovrin"

icon=icons/hicolor/scalable/apps/app.tovrin.Tovrin.svg
mkdir -p "$data/icons/hicolor/scalable/apps"
cp "$dir/share/$icon" "$data/$icon"
touch "$data/icons/hicolor"

# Exec takes the path in double quotes with " ` $ \ escaped, % doubled, then every backslash
# doubled once more for the desktop entry's string syntax.
exec_path=$(printf '%s' "$dir/bin/tovrin" | sed -e 's/%/%%/g' -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')
mkdir -p "$data/applications"
entry="$data/applications/app.tovrin.Tovrin.desktop"
EXEC_LINE="Exec=\"$exec_path\"" awk '/^Exec=/ { print ENVIRON["EXEC_LINE"]; next } { print }' \
  "$dir/share/applications/app.tovrin.Tovrin.desktop" >"$entry.new"
mv -f "$entry.new" "$entry"
command -v update-desktop-database >/dev/null && update-desktop-database -q "$data/applications" || true

echo "Installed Tovrin in $dir"
case ":$PATH:" in *":$HOME/.local/bin:"*) ;; *) echo "Add ~/.local/bin to PATH to start it as 'tovrin'." ;; esac
