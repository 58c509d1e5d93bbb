#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and runs the
# binary from there on the example mailbox; the manual page must render
# without warnings.    package_test.sh BUILD-DIR SOURCE-DIR
set -euo pipefail
build=$1 src=$2
command -v dpkg >/dev/null || { echo "no dpkg here"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

(cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log") || { cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$tmp"/pkg/*.deb)
dpkg-deb --field "$deb" Package Version Depends
dpkg -x "$deb" "$tmp/root"

"$tmp/root/usr/bin/partjoin" walrus.txt "$src/examples/mailbox" >"$tmp/out" 2>"$tmp/err"
[ "$(cat "$tmp/err")" = "partjoin: replacing part # 2 with later copy" ]
head -n 1 "$tmp/out" | grep -qx 'begin 644 walrus.txt'
cmp "$tmp/out" <("$build/partjoin" walrus.txt "$src/examples/mailbox" 2>/dev/null)

page="$tmp/root/usr/share/man/man1/partjoin.1"
warnings=$(groff -ww -z -man "$page" 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q 'EXIT STATUS'
echo "package ok: $(basename "$deb")"
