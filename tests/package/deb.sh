#!/usr/bin/env bash
# Builds the .deb of a build folder and tries it: unpacked into a scratch root (as dpkg would
# install it), its vek runs and says the package's version, and the manual page, the three
# completion scripts and the README are where their readers look.
# Usage: deb.sh <linux build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
out="$scratch/out"
mkdir "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log" >&2
  exit 1
}
debs=("$out"/vek_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "no single .deb in $out" >&2; ls "$out" >&2; exit 1; }
deb=${debs[0]}
fail() { echo "deb: $*" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in *libsqlite3-0*) ;; *) fail "Depends does not name libsqlite3-0: $depends" ;; esac
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/vek usr/share/man/man1/vek.1 usr/share/bash-completion/completions/vek \
  usr/share/zsh/vendor-completions/_vek usr/share/fish/vendor_completions.d/vek.fish \
  usr/share/doc/vek/README.md; do
  [ -f "$root/$f" ] || fail "$f is missing"
done
said=$("$root/usr/bin/vek" --version)
[ "$said" = "vek $version" ] || fail "vek --version said '$said', the package is $version"
# The page and the completions in the package are what this vek writes.
cmp -s "$root/usr/share/man/man1/vek.1" <("$root/usr/bin/vek" __man) || fail "the manual page differs"
cmp -s "$root/usr/share/bash-completion/completions/vek" <("$root/usr/bin/vek" completion bash) ||
  fail "the bash completion differs"
page=$(MANWIDTH=80 man -l -P cat "$root/usr/share/man/man1/vek.1" 2>&1)
case "$page" in *"vek schedule id when message"*) ;; *) fail "man did not render the page: $page" ;; esac
echo "deb: $(basename "$deb") installs; vek $version runs"
