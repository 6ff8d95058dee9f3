#!/usr/bin/env bash
# The scripts in a checkout that lies under /tmp, in a folder whose name has a space, started
# through a symlink from another folder: they work on the checkout's real path, keep every
# argument whole, and the Wine device test's private /tmp still holds what it needs from such a
# checkout. No build: cmake, the setup and the program are stand-ins that note how they were
# called.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
repo=$(cd "$here/../.." && pwd -P)
work=$(mktemp -d "/tmp/kelvane paths.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

expect() { # name want got
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") || true
    failed=1
  fi
}

checkout="$work/a checkout"
mkdir -p "$checkout/tests" "$checkout/build/linux-release/app" "$work/bin" "$work/elsewhere"
cp -r "$repo/scripts" "$checkout/"
cp -r "$repo/tests/wine_device" "$checkout/tests/"
ln -s "$checkout" "$work/link"
log=$work/calls
stand_in() { # path: a program that notes its name and each argument
  printf '#!/usr/bin/env bash\n{ echo "%s"; for a; do echo "[$a]"; done; } >>"%s"\n' \
    "${1##*/}" "$log" >"$1"
  chmod +x "$1"
}
stand_in "$work/bin/cmake"
stand_in "$checkout/scripts/setup"
stand_in "$checkout/build/linux-release/app/tarrowind-kelvane"

# scripts/run: the setup without the test bench, the build on the real path, the program with
# the arguments as given.
(cd "$work/elsewhere" && PATH="$work/bin:$PATH" "$work/link/scripts/run" --port "80 80" '$x')
expect "scripts/run through a symlink, from another folder" "$(
  printf '%s\n' setup cmake "[-S]" "[$checkout]" "[-B]" "[$checkout/build/linux-release]" \
    "[-G]" "[Ninja]" "[-DCMAKE_BUILD_TYPE=Release]" "[-DKELVANE_TESTS=OFF]" \
    cmake "[--build]" "[$checkout/build/linux-release]" \
    tarrowind-kelvane "[--port]" "[80 80]" '[$x]'
)" "$(cat "$log")"

# scripts/build, started itself through the symlink: the cross toolchain and a cmake option
# with a space.
rm -f "$log"
(cd "$work/elsewhere" && PATH="$work/bin:$PATH" "$work/link/scripts/build" windows -DX="a b")
expect "scripts/build through a symlink, from another folder" "$(
  printf '%s\n' cmake "[-S]" "[$checkout]" "[-B]" "[$checkout/build/windows]" "[-G]" "[Ninja]" \
    "[-DCMAKE_BUILD_TYPE=Release]" "[-DKELVANE_TESTS=ON]" \
    "[-DCMAKE_TOOLCHAIN_FILE=$checkout/cmake/mingw-w64.cmake]" "[-DX=a b]" \
    cmake "[--build]" "[$checkout/build/windows]"
)" "$(cat "$log")"

# The Wine device test names the probe by its real path, and says so when there is none.
got=$(cd "$work/elsewhere" && "$work/link/tests/wine_device/run" "../link/no probe.exe" 2>&1) || true
expect "the Wine device test without its probe" \
  "wine device: no probe at $checkout/no probe.exe" "$got"

# Its private /tmp, made in a mount namespace of this test's own: it hides the checkout, so it
# must carry the probe and the prefix template's folder (written through to the checkout).
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  state="$checkout/build/wine-device"
  mkdir -p "$state" "$checkout/build/windows"
  echo template >"$state/kept"
  echo probe >"$checkout/build/windows/the probe.exe"
  got=$(unshare --mount --propagation private bash -c '
    . "$1/tests/wine_device/private_tmp.sh"
    private_tmp "$2" tag "$3"
    cat /tmp/tag/"the probe.exe" /tmp/tag/state/kept
    [ ! -e "$4" ] || echo "the checkout is still in /tmp"
    echo new >/tmp/tag/state/written' _ "$work/link" "$state" \
    "$checkout/build/windows/the probe.exe" "$work" 2>&1) || true
  expect "the Wine device test's private /tmp" "$(printf '%s\n' probe template)" "$got"
  expect "the prefix template's folder is the checkout's" new "$(cat "$state/written" 2>&1)"
  expect "the private /tmp ended with its namespace" "" "$(findmnt -rn -o TARGET -S kelvane-tmp || true)"
else
  echo "skip: the Wine device test's private /tmp needs root and mount namespaces"
fi

exit "$failed"
