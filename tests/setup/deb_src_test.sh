#!/usr/bin/env bash
# The deb-src entries that scripts/setup derives from the apt sources of the fixtures beside this
# script: their text, and what apt itself reads from them (with directories of its own, so that
# the machine's apt is neither read nor changed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/apt-sources.sh
. "$here/../../scripts/apt-sources.sh"
work=$(mktemp -d)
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

# The Sources indexes that apt would fetch for the sources file $1, one per line, sorted.
apt_sources_indexes() {
  rm -rf "$work/apt" && mkdir -p "$work/apt/parts" "$work/apt/lists/partial" \
    "$work/apt/cache/archives/partial"
  cp "$1" "$work/apt/parts/"
  apt-get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/apt/parts" \
    -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache" \
    -o Debug::NoLocking=1 --print-uris update |
    grep -oE "^'[^']*/source/Sources" | tr -d "'" | LC_ALL=C sort
}

deb_src_one_line "$here/sources.list" "$work/absent.list" >"$work/derived.list"
expect "one-line entries" "$(cat "$here/sources.list.expected")" "$(cat "$work/derived.list")"

# more.sources ends without a line end: its last stanza must not run into the next file's first.
deb_src_deb822 "$here/more.sources" "$here/archive.sources" "$work/absent.sources" \
  >"$work/derived.sources"
expect "deb822 stanzas" "$(cat "$here/sources.expected")" "$(cat "$work/derived.sources")"

expect "no sources, no entries" "" \
  "$(deb_src_one_line "$work/absent.list"; deb_src_deb822 "$work/absent.sources")"

expect "apt reads the one-line entries" "$(
  printf '%s\n' \
    file:/srv/mirror/debian/dists/bookworm/main/source/Sources \
    http://archive.example/debian/dists/bookworm-updates/contrib/source/Sources \
    http://archive.example/debian/dists/bookworm-updates/main/source/Sources \
    http://archive.example/debian/dists/bookworm/main/source/Sources \
    http://security.example/debian-security/dists/bookworm-security/main/source/Sources
)" "$(apt_sources_indexes "$work/derived.list")"

expect "apt reads the deb822 stanzas" "$(
  printf '%s\n' \
    http://archive.example/debian/dists/bookworm-updates/main/source/Sources \
    http://archive.example/debian/dists/bookworm/main/source/Sources \
    http://inline.example/debian/dists/bookworm/contrib/source/Sources \
    http://inline.example/debian/dists/bookworm/main/source/Sources \
    http://security.example/debian-security/dists/bookworm-security/main/source/Sources
)" "$(apt_sources_indexes "$work/derived.sources")"

exit "$failed"
