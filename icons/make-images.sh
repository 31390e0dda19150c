#!/usr/bin/env bash
# Makes the application icons and the page's cover picture from the SVG drawings below.
# Run by hand after changing a drawing; the results are committed.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/mark.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">
  <rect x="0" y="0" width="512" height="512" rx="96" fill="#111817"/>
  <rect x="24" y="24" width="464" height="464" rx="76" fill="none" stroke="#d3a363" stroke-width="12"/>
  <text x="256" y="318" text-anchor="middle" font-family="DejaVu Sans" font-weight="bold"
        font-size="200" fill="#e8e9e1">B:V</text>
</svg>
SVG
rsvg-convert -w 128 -h 128 "$tmp/mark.svg" -o 128x128.png

# An .icns holding one 128x128 PNG ("ic07") entry.
python3 - <<'PY'
import struct
png = open("128x128.png", "rb").read()
entry = b"ic07" + struct.pack(">I", 8 + len(png)) + png
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", 8 + len(entry)) + entry)
PY

cat >"$tmp/city.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="1500" height="844" viewBox="0 0 1500 844">
  <defs>
    <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#2b3a40"/><stop offset="0.6" stop-color="#996215"/>
      <stop offset="1" stop-color="#d3a363"/>
    </linearGradient>
  </defs>
  <rect width="1500" height="844" fill="url(#sky)"/>
  <g fill="#172025">
    <rect x="80" y="420" width="120" height="424"/><rect x="230" y="360" width="90" height="484"/>
    <rect x="250" y="200" width="26" height="170"/><rect x="350" y="470" width="180" height="374"/>
    <rect x="560" y="300" width="110" height="544"/><rect x="590" y="150" width="30" height="160"/>
    <rect x="700" y="430" width="220" height="414"/><rect x="950" y="330" width="100" height="514"/>
    <rect x="975" y="180" width="28" height="160"/><rect x="1080" y="460" width="160" height="384"/>
    <rect x="1270" y="380" width="150" height="464"/><rect x="0" y="760" width="1500" height="84"/>
  </g>
  <g fill="#435157" opacity="0.7">
    <circle cx="263" cy="170" r="34"/><circle cx="290" cy="120" r="46"/>
    <circle cx="605" cy="120" r="38"/><circle cx="640" cy="70" r="52"/>
    <circle cx="989" cy="150" r="36"/><circle cx="1020" cy="100" r="48"/>
  </g>
  <g stroke="#0d1214" stroke-width="10"><line x1="0" y1="790" x2="1500" y2="790"/></g>
</svg>
SVG
rsvg-convert -w 1500 -h 844 "$tmp/city.svg" -o "$tmp/city.png"
convert "$tmp/city.png" -quality 85 -strip ../web/src/assets/industrial-city.jpg
