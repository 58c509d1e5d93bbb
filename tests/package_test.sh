#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package and checks it: lintian reports no error and no
# warning; the binary unpacked from it runs the example mailbox as the
# build's own does; the manual page renders without warnings; and in a clean
# root (a minimal debootstrap of this machine's release, made once and
# cached) `dpkg -i` installs it, `partjoin --version` runs and `man -w` finds
# the page.    package_test.sh BUILD-DIR SOURCE-DIR
#
# A check that this machine can't run (no lintian, no groff or man, not root,
# no debootstrap) is skipped, and then the whole test ends with status 77
# once the others have passed; PARTJOIN_REQUIRE_PACKAGE=1 makes that a
# failure. The clean root lives in PARTJOIN_CHROOT_CACHE (default
# ~/.cache/partjoin-chroot); PARTJOIN_CHROOT_MIRROR overrides the mirror,
# which is otherwise the one apt uses here.
set -euo pipefail
shopt -s inherit_errexit
build=$1 src=$2
command -v dpkg-deb >/dev/null || { echo "skipped: no dpkg-deb here"; exit 77; }
tmp=$(mktemp -d)
skipped=()
skip() { skipped+=("$1"); echo "skipped: $1"; }

# Never rm -rf a root with something mounted inside it (a /dev bound from
# the host, say).
remove_root() {
    if awk -v d="$1" 'index($2, d "/") == 1 || $2 == d { found = 1 } END { exit !found }' /proc/self/mounts; then
        echo "not removing $1: something is mounted under it" >&2
        return 1
    fi
    rm -rf "$1"
}
trap 'remove_root "$tmp"' EXIT

(cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log") || { cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$tmp"/pkg/*.deb)
dpkg-deb --field "$deb" Package Version Depends

# The package's version, the program's and the changelog's latest entry agree.
version=$(dpkg-deb --field "$deb" Version)
[ "$("$build/partjoin" --version)" = "partjoin $version" ]
changelog_version=$(sed -n '1s/^partjoin (\([^)]*\)).*/\1/p' "$src/packaging/changelog")
[ "$changelog_version" = "$version" ] || { echo "packaging/changelog is at $changelog_version, the package at $version"; exit 1; }

if command -v lintian >/dev/null; then
    # Info tags are shown too, but only errors and warnings fail.
    status=0
    # Its own TMPDIR: lintian leaves files behind in it.
    mkdir "$tmp/lintian"
    TMPDIR="$tmp/lintian" lintian --info --display-info --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1 || status=$?
    # Root gets a note that lintian would rather not run as root.
    grep -v '^running with root privileges is not recommended!$' "$tmp/lintian.log" || true
    [ "$status" = 0 ] || { echo "lintian: errors or warnings (status $status)"; exit 1; }
    echo "lintian: no errors, no warnings"
else
    skip "no lintian"
fi

dpkg -x "$deb" "$tmp/root"
"$tmp/root/usr/bin/partjoin" walrus.txt "$src/examples/mailbox" >"$tmp/out" 2>"$tmp/err"
[ "$(cat "$tmp/err")" = "partjoin: replacing part # 2 with later copy" ]
head -n 1 "$tmp/out" | grep -qx 'begin 644 walrus.txt'
cmp "$tmp/out" <("$build/partjoin" walrus.txt "$src/examples/mailbox" 2>/dev/null)

page="$tmp/root/usr/share/man/man1/partjoin.1.gz"
zcat "$page" | cmp - "$src/doc/partjoin.1"
if command -v groff >/dev/null && command -v man >/dev/null; then
    warnings=$(zcat "$page" | groff -ww -z -man 2>&1)
    [ -z "$warnings" ] || { echo "$warnings"; exit 1; }
    MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q 'EXIT STATUS'
else
    skip "no groff or man to render the manual page"
fi

# The first URI of an apt source of this release: one-line sources, then
# deb822 ones.
apt_mirror() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -r "$f" ] || continue
        awk -v s="$1" '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                                     if ($(i + 1) == s) { print $i; exit } }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -r "$f" ] || continue
        awk -v s="$1" 'BEGIN { RS = "" }
            { deb = 0; suite = 0; uri = ""; on = 1
              n = split($0, line, "\n")
              for (k = 1; k <= n; k++) {
                  if (line[k] ~ /^#/) continue
                  split(line[k], w, /[ \t]+/)
                  if (w[1] == "Types:") for (j in w) if (w[j] == "deb") deb = 1
                  if (w[1] == "Suites:") for (j in w) if (w[j] == s) suite = 1
                  if (w[1] == "URIs:" && uri == "") uri = w[2]
                  if (w[1] == "Enabled:" && w[2] == "no") on = 0
              }
              if (deb && suite && on && uri != "") { print uri; exit } }' "$f"
    done
}

# Prints the cached clean root of this machine's release, made on first use.
clean_root() {
    local codename cache mirror
    codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || { echo "no release codename in /etc/os-release" >&2; return 1; }
    cache=${PARTJOIN_CHROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/partjoin-chroot}
    mkdir -p "$cache"
    # One maker at a time; the others wait for its root.
    exec 9>"$cache/$codename.lock"
    flock 9
    if [ ! -d "$cache/$codename" ]; then
        mirror=${PARTJOIN_CHROOT_MIRROR:-$(apt_mirror "$codename" | head -n 1)}
        [ -n "$mirror" ] || { echo "no apt source for $codename" >&2; return 1; }
        echo "making the clean root: debootstrap $codename from $mirror (once)" >&2
        remove_root "$cache/$codename.new"
        if ! debootstrap --variant=minbase --include=man-db "$codename" "$cache/$codename.new" "$mirror" \
                >"$cache/$codename.log" 2>&1; then
            tail -n 20 "$cache/$codename.log" >&2
            return 1
        fi
        mv "$cache/$codename.new" "$cache/$codename"
    fi
    echo "$cache/$codename"
}

if [ "$(id -u)" != 0 ]; then
    skip "not root: no clean root to install into"
elif ! command -v debootstrap >/dev/null; then
    skip "no debootstrap: no clean root to install into"
else
    root=$(clean_root)
    # A copy, so that every run installs into a root that never held partjoin.
    cp -a "$root" "$tmp/chroot"
    cp "$deb" "$tmp/chroot/tmp/"
    in_root() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin chroot "$tmp/chroot" "$@"; }
    # What the package depends on and a minimal root lacks (ISA-L's library,
    # say) comes from this machine's apt and goes in with it, as apt would do.
    missing=()
    for dep in $(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed -e 's/^ *//' -e 's/[ (|].*//'); do
        in_root dpkg -s "$dep" >/dev/null 2>&1 || missing+=("$dep")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        (cd "$tmp/chroot/tmp" && apt-get download -qq "${missing[@]}") >"$tmp/download.log" 2>&1 ||
            { cat "$tmp/download.log"; exit 1; }
    fi
    in_root sh -c 'dpkg -i /tmp/*.deb' >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; exit 1; }
    [ "$(in_root partjoin --version)" = "partjoin $version" ]
    [ "$(in_root man -w partjoin)" = /usr/share/man/man1/partjoin.1.gz ]
    echo "installed in a clean root ($(basename "$root")): partjoin --version and man -w partjoin work"
fi

if [ ${#skipped[@]} -gt 0 ]; then
    if [ "${PARTJOIN_REQUIRE_PACKAGE:-}" = 1 ]; then
        echo "PARTJOIN_REQUIRE_PACKAGE=1, but checks were skipped"
        exit 1
    fi
    exit 77
fi
echo "package ok: $(basename "$deb")"
