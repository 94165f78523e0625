#!/usr/bin/env bash
# The shared-file-system lane: starts a distributed file system on this machine, mounts it
# twice (two mounts stand for two client machines) and runs against the mounts
#   - the four-process lock stress test, writers 0 and 2 on one mount, 1 and 3 on the other
#     (three times),
#   - the lock suites between processes, each peer opening the files through the other mount
#     (locks conflict across mounts, what one releases the other sees, a killed holder's
#     locks go),
#   - a journaled writer killed under its locks on one mount, and a process on the other
#     mount that recovers the journals at its first lock and carries on writing,
#   - every suite with its temporary directory on the mount.
#
#   tests/shared/lane.sh BUILD_DIR        (as root; ./build.sh test-shared calls it)
#   TAVRIN_SHARED_FS=moosefs (the default)
#   TAVRIN_SHARED_RUN='command'  runs that command on the mounts instead (TMPDIR and
#                                TAVRIN_TEST_OTHER_TMPDIR set as for the suites)
#
# The daemons refuse loopback addresses, so the lane makes a network namespace of its own
# with an interface of its own holding 10.213.0.1/24: every packet stays inside that namespace.
# Each daemon is stopped by its process id; the mounts, daemons and namespace go on every
# exit path. Exit 0 when everything passed, 1 when a test failed, 77 when the lane cannot
# run here (no /dev/fuse, not root, packages missing and not installable): it says why.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
fs="${TAVRIN_SHARED_FS:-moosefs}"
addr=10.213.0.1

skip() { echo "shared-file-system lane skipped: $*" >&2; exit 77; }

if [ "${1:-}" = --inside ]; then
  # ---- Inside the namespace: daemons, mounts, tests ------------------------------------
  build="$2"; work="$3"
  pids_file="$work/pids"
  mounts=()
  stop_all() {
    local m p
    for m in "${mounts[@]}"; do
      umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
    # Daemons in reverse start order, each by its process id, waited for a bounded time.
    if [ -f "$pids_file" ]; then
      for p in $(tac "$pids_file"); do
        kill -TERM "$p" 2>/dev/null || continue
        for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$p" 2>/dev/null || true
      done
      : >"$pids_file"
    fi
  }
  trap stop_all EXIT
  trap 'exit 1' INT TERM HUP

  ip link set lo up
  # A veth pair with both ends in this namespace (dummy interfaces need a module that may
  # not be loaded): the address is local, so its traffic never leaves the namespace.
  ip link add dfs0 type veth peer name dfs1 || exit 1
  ip addr add "$addr/24" dev dfs0 || exit 1
  ip link set dfs0 up && ip link set dfs1 up || exit 1

  start_daemon() {  # name, command...: runs in the foreground of a background job
    local name="$1"; shift
    "$@" >"$work/$name.log" 2>&1 &
    echo $! >>"$pids_file"
  }
  wait_for() {  # what, tries, command...: bounded polling
    local what="$1" tries="$2"; shift 2
    for _ in $(seq 1 "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
    echo "timed out waiting for $what" >&2
    return 1
  }
  port_open() { (exec 3<>"/dev/tcp/$addr/$1") 2>/dev/null; }

  case "$fs" in
    moosefs)
      mkdir -p "$work/master" "$work/cs/hdd"
      cp /var/lib/mfs/metadata.mfs.empty "$work/master/metadata.mfs"
      printf '%s\n' "10.213.0.0/24 / rw,alldirs,maproot=0:0" >"$work/mfsexports.cfg"
      : >"$work/mfstopology.cfg"
      cat >"$work/mfsmaster.cfg" <<EOF
WORKING_USER = root
WORKING_GROUP = root
DATA_PATH = $work/master
EXPORTS_FILENAME = $work/mfsexports.cfg
TOPOLOGY_FILENAME = $work/mfstopology.cfg
MATOML_LISTEN_HOST = $addr
MATOCS_LISTEN_HOST = $addr
MATOCL_LISTEN_HOST = $addr
EOF
      printf '%s\n' "$work/cs/hdd" >"$work/mfshdd.cfg"
      cat >"$work/mfschunkserver.cfg" <<EOF
WORKING_USER = root
WORKING_GROUP = root
DATA_PATH = $work/cs
HDD_CONF_FILENAME = $work/mfshdd.cfg
HDD_LEAVE_SPACE_DEFAULT = 256MiB
BIND_HOST = $addr
MASTER_HOST = $addr
CSSERV_LISTEN_HOST = $addr
EOF
      start_daemon master mfsmaster -f -c "$work/mfsmaster.cfg" start
      wait_for "the master" 100 port_open 9421 || exit 1
      start_daemon chunkserver mfschunkserver -f -c "$work/mfschunkserver.cfg" start
      wait_for "the chunkserver" 100 port_open 9422 || exit 1
      # Global POSIX locks are on by default. Mounts a and b in cache mode AUTO, where the
      # master tells clients when to drop cached pages; c and d in mode YES, where clients
      # keep them, as the FUSE clients of other file systems do by default.
      for m in a b c d; do
        mode=AUTO
        case "$m" in c|d) mode=YES ;; esac
        mkdir -p "$work/mnt-$m"
        start_daemon "mount-$m" mfsmount -f "$work/mnt-$m" -H "$addr" -o "mfscachemode=$mode"
        mounts+=("$work/mnt-$m")
        wait_for "mount $m" 100 mountpoint -q "$work/mnt-$m" || exit 1
      done
      mfssetgoal -r 1 "$work/mnt-a" >/dev/null 2>&1 || true  # one chunkserver holds one copy
      ;;
    *)
      echo "unknown TAVRIN_SHARED_FS=$fs (moosefs)" >&2
      exit 2
      ;;
  esac

  # A write that reaches a chunkserver, seen through the other mount.
  probe() { echo seen >"$work/mnt-a/probe" && [ "$(cat "$work/mnt-b/probe")" = seen ]; }
  wait_for "a write through the mounts" 150 timeout 10 bash -c "$(declare -f probe); work=$work; probe" || exit 1
  rm -f "$work/mnt-a/probe"
  mkdir -p "$work/mnt-a/tmp"
  export TMPDIR="$work/mnt-a/tmp" TAVRIN_TEST_OTHER_TMPDIR="$work/mnt-b/tmp"
  echo "== $fs mounted twice: $work/mnt-a and $work/mnt-b" >&2

  if [ -n "${TAVRIN_SHARED_RUN:-}" ]; then  # one command of the caller's instead, on the mounts
    bash -c "$TAVRIN_SHARED_RUN"
    exit $?
  fi
  failed=0
  lock_suites() {  # on the mounts of TMPDIR and TAVRIN_TEST_OTHER_TMPDIR
    for run in 1 2 3; do
      echo "== lock stress test, writers split over the two mounts (run $run of 3)" >&2
      "$build/tests/tavrin_lock_tests" --gtest_filter='LockStress.*' --gtest_brief=1 || failed=1
    done
    echo "== locks between processes on the two mounts, and the refresh at a first lock" >&2
    "$build/tests/tavrin_lock_tests" --gtest_filter='ProcessLock.*:ShareMode*' --gtest_brief=1 \
      || failed=1
    "$build/tests/tavrin_os_tests" --gtest_filter='RawFile.*Refresh*' --gtest_brief=1 || failed=1
    echo "== a journaled writer killed on one mount, the other mount's process carrying on" >&2
    "$build/tests/tavrin_lock_tests" --gtest_filter='KilledJournalWriter.*:JournalLock.*' \
      --gtest_brief=1 || failed=1
  }
  lock_suites
  echo "== the same with clients that keep their cached pages (cache mode YES)" >&2
  mkdir -p "$work/mnt-c/tmp"
  TMPDIR="$work/mnt-c/tmp" TAVRIN_TEST_OTHER_TMPDIR="$work/mnt-d/tmp" lock_suites
  echo "== every suite with its temporary directory on the mount" >&2
  # On one mount: under the load of four suites at once, a MooseFS 3.0 client can hand out
  # bytes that another client committed before its release only some time later (shown with a
  # small program of plain locks, reads and writes, without the engine), so the suites' second
  # processes stay on the first one's mount here; the writers split over two clients are the
  # unloaded runs above.
  TAVRIN_TEST_OTHER_TMPDIR="$TMPDIR" \
    ctest --test-dir "$build" --output-on-failure -j 4 --timeout 900 || failed=1
  exit "$failed"
fi

# ---- Outside: checks, packages, the namespace ---------------------------------------------
build="${1:?usage: $0 BUILD_DIR}"
build="$(cd "$build" && pwd)"
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespace, FUSE mounts, daemons)"
[ -c /dev/fuse ] || skip "no /dev/fuse"
command -v ip >/dev/null 2>&1 || skip "no ip command (iproute2)"

case "$fs" in
  moosefs) tools=(mfsmaster mfschunkserver mfsmount); packages=(moosefs-master moosefs-chunkserver moosefs-client) ;;
  *) echo "unknown TAVRIN_SHARED_FS=$fs (moosefs)" >&2; exit 2 ;;
esac
missing=0
for t in "${tools[@]}"; do command -v "$t" >/dev/null 2>&1 || missing=1; done
if [ "$missing" = 1 ]; then
  command -v apt-get >/dev/null 2>&1 || skip "no apt-get to install ${packages[*]}"
  echo "Installing from Debian's packages: ${packages[*]}..." >&2
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      -o DPkg::Lock::Timeout=120 "${packages[@]}"; } >/dev/null 2>&1 \
    || skip "the packages ${packages[*]} could not be installed"
  for t in "${tools[@]}"; do command -v "$t" >/dev/null 2>&1 || skip "$t is missing"; done
fi

ns="tavrin-dfs-$$"
work="$(mktemp -d /var/tmp/tavrin-dfs.XXXXXX)"
cleanup() {
  # The inside stops its own daemons; any it left (it was killed) are stopped here by id.
  local p
  if [ -f "$work/pids" ]; then
    for p in $(tac "$work/pids"); do kill -KILL "$p" 2>/dev/null || true; done
  fi
  for m in "$work"/mnt-?; do
    mountpoint -q "$m" 2>/dev/null && { umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; }
  done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
ip netns add "$ns" || skip "cannot make a network namespace"
ip netns exec "$ns" bash "$here/lane.sh" --inside "$build" "$work"
