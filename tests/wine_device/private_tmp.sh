# shellcheck shell=bash
# Sourced by tests/wine_device/run inside its mount namespace.

# private_tmp STATE TAG FILE...: puts a fresh tmpfs over /tmp (the wineserver's socket lives
# there) that holds the folder /tmp/TAG with copies of the FILEs and the folder STATE bound at
# /tmp/TAG/state. The checkout may itself lie under /tmp, where the new /tmp hides it: so the
# tmpfs is made beside STATE, filled, and only then moved over /tmp.
private_tmp() {
  local state=$1 tag=$2 staging
  shift 2
  staging=$state/private-tmp
  mkdir -p "$staging"
  mount -t tmpfs -o mode=1777 kelvane-tmp "$staging"
  mkdir "$staging/$tag" "$staging/$tag/state"
  mount --bind "$state" "$staging/$tag/state"
  cp -- "$@" "$staging/$tag/"
  mount --move "$staging" /tmp
}
