#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the Windows build under Wine on the example mailbox, as stored and
# with CR LF line ends: the same bytes as the native build, with CR LF line
# ends on output (but for --decode, which writes the file's own bytes), and
# the same statuses.
#     wine_check.sh PARTJOIN.EXE NATIVE-PARTJOIN SOURCE-DIR
set -euo pipefail
exe=$1 native=$2 src=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export WINEDEBUG=-all WINEPREFIX="$tmp/prefix"
wine wineboot --init >/dev/null 2>&1 || true

"$native" walrus.txt "$src/examples/mailbox" >"$tmp/native" 2>/dev/null
sed 's/$/\r/' "$tmp/native" >"$tmp/want"
sed 's/$/\r/' "$src/examples/mailbox" >"$tmp/mailbox.crlf"
for box in "$src/examples/mailbox" "$tmp/mailbox.crlf"; do
    wine "$exe" walrus.txt "$box" >"$tmp/out" 2>"$tmp/err"
    cmp "$tmp/out" "$tmp/want"
    [ "$(cat "$tmp/err")" = "$(printf 'partjoin: replacing part # 2 with later copy\r')" ]
done
# --decode writes the posted file's bytes: LF stays LF.
"$native" --decode walrus.txt "$src/examples/mailbox" >"$tmp/want" 2>/dev/null
wine "$exe" --decode walrus.txt "$tmp/mailbox.crlf" >"$tmp/out" 2>/dev/null
cmp "$tmp/out" "$tmp/want"
status=0
wine "$exe" nosuch.zip "$src/examples/mailbox" >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" = 1 ] && [ ! -s "$tmp/out" ]
[ "$(cat "$tmp/err")" = "$(printf "partjoin: didn't get last part\r")" ]
# --extract writes the same bytes into the directory, and never over a file.
mkdir "$tmp/out.d"
"$native" --decode walrus.txt "$src/examples/mailbox" >"$tmp/want" 2>/dev/null
for name in walrus.txt walrus.txt.1; do
    wine "$exe" --extract "$tmp/out.d" "$tmp/mailbox.crlf" >"$tmp/out" 2>/dev/null
    grep -q "^walrus.txt: written .*$name (" "$tmp/out"
    cmp "$tmp/out.d/$name" "$tmp/want"
done
echo "wine: the Windows build joins, decodes and extracts the example mailbox exactly"
