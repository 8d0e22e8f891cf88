#!/usr/bin/env bash
# A Debian 13 ("trixie") root to build and test a source tree on today's Debian (GCC 14, Boost 1.83,
# Python 3.13) from a Debian 12 host. Run as root (debootstrap, chroot, mounts).
#
#   scripts/debian13.sh root                      makes the root if it is missing or broken
#   scripts/debian13.sh run [TREE] -- CMD [ARG...]
#                                                 runs CMD inside with TREE (default: this checkout)
#                                                 mounted at /src as the current folder, after the
#                                                 tree's own scripts/install-deps.sh
#   scripts/debian13.sh test [TREE]               the release build in TREE/build/debian13, its
#                                                 ctest and the Python module's pytest
#
# The root is kept between runs at $VEXIL_DEBIAN13_ROOT (default /var/cache/vexil/debian13-root)
# and made again only when missing or broken. Each invocation mounts what it needs in a mount
# namespace of its own, so two trees can use the root at once and no mount outlives the command,
# however it ends. Commands run as the tree's owner; install-deps.sh runs as root.
set -euo pipefail

root=${VEXIL_DEBIAN13_ROOT:-/var/cache/vexil/debian13-root}
mirror=${VEXIL_DEBIAN13_MIRROR:-http://deb.debian.org/debian}
suite=trixie
# Raised whenever the making of the root below changes, so that older roots are made again.
recipe=1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
self=$here/scripts/debian13.sh

usage() {
  sed -n '5,11p' "$self" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

die() {
  echo "debian13.sh: $*" >&2
  exit 1
}

# A root is whole when its making finished (the mark is written last) with this recipe, its shell
# runs and dpkg has nothing half-installed.
root_is_whole() {
  local audit
  [ "$(cat "$root/etc/vexil-root" 2>/dev/null)" = "$recipe" ] &&
    audit=$(chroot "$root" dpkg --audit 2>&1) && [ -z "$audit" ]
}

# Nothing of the host must be mounted under a root that is about to be deleted.
refuse_if_mounted() {
  if findmnt -rn -o TARGET | grep -q "^$1\(/\|$\)"; then
    die "something is mounted under $1; unmount it first (findmnt -R $1)"
  fi
}

make_root() {
  local new=$root.new
  refuse_if_mounted "$root"
  refuse_if_mounted "$new"
  rm -rf "$new"
  echo "== making a Debian 13 root at $root (debootstrap from $mirror)"
  local start=$SECONDS
  # locales: the tests compile their own locales with localedef; the rest is what apt needs.
  debootstrap --variant=minbase --include=locales "$suite" "$new" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    { tail -20 "$root.debootstrap.log" >&2; die "debootstrap failed (log: $root.debootstrap.log)"; }
  cat >"$new/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb ${mirror%/debian}/debian-security $suite-security main
EOF
  # Services never start inside the root.
  printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
  chmod +x "$new/usr/sbin/policy-rc.d"
  echo "$recipe" >"$new/etc/vexil-root"
  rm -rf "$root"
  mv "$new" "$root"
  echo "   made in $((SECONDS - start)) s"
}

lock_dir=$(dirname "$root")

# The release configuration as scripts/test.sh builds it, its tests and the Python module's tests,
# each timed. scripts/test.sh runs the same steps one by one to count their results.
# shellcheck disable=SC2016 # expanded inside the root
release_test='
  set -u
  status=0
  step() {
    local start=$SECONDS rc=0
    echo "== $1"; shift
    "$@" || rc=$?
    echo "   ($((SECONDS - start)) s)"
    [ "$rc" -eq 0 ] || status=1
    return "$rc"
  }
  step "build/debian13: configure" cmake -S . -B build/debian13 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXIL_WERROR=ON -DVEXIL_BUILD_BENCH=ON
  step "build/debian13: build" cmake --build build/debian13 --parallel "$(nproc)" || exit 1
  step "build/debian13: ctest" ctest --test-dir build/debian13 --output-on-failure --parallel "$(nproc)"
  step "build/debian13: pytest" env VEXIL_BUILD_DIR=build/debian13 /usr/bin/python3 -m pytest -q -rs tests/python
  exit $status'


# Every user of the root holds a shared lock on it while it runs; making it again takes it alone.
ensure_root() {
  mkdir -p "$lock_dir"
  exec 8>"$root.lock"
  flock -s 8
  root_is_whole && return 0
  flock -u 8
  flock -x 8
  root_is_whole || make_root
  flock -s 8
}

# inside <tree> <install-deps: yes|no> <cmd...>: run in a mount namespace of our own (started by
# the caller with unshare), with the tree at /src.
inside() {
  local tree=$1 deps=$2; shift 2
  mounted=()
  cleanup() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
      umount -l "${mounted[i]}" 2>/dev/null || true
    done
  }
  trap cleanup EXIT
  mnt() {
    local target=${*: -1}
    [ -e "$target" ] || mkdir -p "$target"
    mount "$@"
    mounted+=("$target")
  }
  # The root a mount point of its own, as "/" is on a machine: tests that make "/" private in a
  # namespace of theirs (mount(2) on "/") are refused on a plain folder.
  mnt --bind "$root" "$root"
  mnt -t proc proc "$root/proc"
  mnt -t sysfs -o ro sysfs "$root/sys"
  mnt --bind /dev "$root/dev"
  mnt -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
  mnt --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
  mnt -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mnt -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mnt --bind "$tree" "$root/src"
  # A git worktree names its repository's folder by its host path: make it visible at the same path.
  local git_dir
  if git_dir=$(git -C "$tree" rev-parse --path-format=absolute --git-common-dir 2>/dev/null) &&
    [[ $git_dir != "$tree"/* ]]; then
    mnt --bind -o ro "$git_dir" "$root$git_dir"
    mount -o remount,bind,ro "$root$git_dir"
  fi
  # The root shares the host's network and name: it answers names as the host does. Each file is
  # replaced whole, so that a run beside this one never reads half of it.
  local file
  for file in resolv.conf hosts; do
    cp -L "/etc/$file" "$root/etc/$file.$$"
    mv "$root/etc/$file.$$" "$root/etc/$file"
  done

  local env=(env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    LANG=C.UTF-8 TERM="${TERM:-dumb}" GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0='*')
  if [ "$deps" = yes ]; then
    # One apt at a time in the root.
    (
      flock -x 7
      chroot "$root" "${env[@]}" bash -c 'cd /src && bash scripts/install-deps.sh'
    ) 7>"$root.apt.lock"
  fi
  # The build's files belong to whoever owns the tree, as they would on the host.
  local owner rc=0
  owner=$(stat -c %u:%g "$tree")
  [ "$owner" = 0:0 ] || env+=(HOME=/tmp)
  chroot --userspec="$owner" "$root" "${env[@]}" bash -c 'cd /src && exec "$@"' bash "$@" || rc=$?
  return "$rc"
}

# enter <tree> <deps> <cmd...>: the root made if need be, then cmd inside it.
enter() {
  local tree
  tree=$(cd "$1" && pwd) || die "no such tree: $1"
  [ -f "$tree/scripts/install-deps.sh" ] || die "$tree is not a checkout of this project"
  ensure_root
  # The lock stays with this process: the command gets no descriptor of ours.
  unshare --mount --propagation private -- bash "$self" __inside "$tree" "${@:2}" 8>&-
}

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot, mounts)"
if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null ||
    die "needs debootstrap (apt-get install debootstrap)"
fi

case "${1:-}" in
  root)
    ensure_root
    echo "Debian 13 root ready at $root"
    ;;
  run)
    shift
    tree=$here
    if [ "${1:-}" != "--" ] && [ $# -gt 0 ]; then tree=$1; shift; fi
    [ "${1:-}" = "--" ] || usage
    shift
    [ $# -gt 0 ] || usage
    enter "$tree" yes "$@"
    ;;
  test)
    shift
    enter "${1:-$here}" yes bash -c "$release_test"
    ;;
  __inside)
    shift
    inside "$@"
    ;;
  *) usage ;;
esac
