#!/usr/bin/env bash
# Renders the application icon's drawing (icons/app_icon.svg) into the PNG and ICO forms that the
# program and the desktop use. Run by hand after the drawing changes, and commit the results; the
# build only compiles the checked-in files, so it needs neither of the tools below.
# Needs: rsvg-convert (librsvg2-bin) and ImageMagick's convert.
set -euo pipefail
cd "$(dirname "$0")/icons"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rsvg-convert -w 500 -h 500 app_icon.svg -o app_icon.png
sizes=(16 32 48 64 128 256)
for s in "${sizes[@]}"; do
  rsvg-convert -w "$s" -h "$s" app_icon.svg -o "$work/$s.png"
done
convert $(printf "$work/%s.png " "${sizes[@]}") app_icon.ico
