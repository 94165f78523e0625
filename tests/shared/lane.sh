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
#   TAVRIN_SHARED_FS=moosefs (the default; .ci/run runs this one), glusterfs or cephfs
#   TAVRIN_SHARED_FS_DEFAULTS=1  GlusterFS with its volume defaults (the stress test fails)
#   TAVRIN_SHARED_SUITES=1       every suite on the mount on GlusterFS and CephFS too
#   TAVRIN_SHARED_RUN='command'  runs that command on the mounts instead (TMPDIR and
#                                TAVRIN_TEST_OTHER_TMPDIR set as for the suites)
#
# MooseFS's daemons refuse loopback addresses, so the lane makes a network namespace of its own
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
    glusterfs)
      # glusterd with a working directory and a socket of its own, one volume of one brick;
      # the brick process that glusterd spawns is stopped by the pid file it writes.
      mkdir -p "$work/glusterd" "$work/brick" "$work/run"
      cat >"$work/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $work/glusterd
    option transport-type socket
    option transport.socket.bind-address $addr
    option transport.socket.listen-port 24007
    option glusterd-sockfile $work/run/glusterd.socket
    option run-directory $work/run
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
      start_daemon glusterd glusterd -N -f "$work/glusterd.vol" -p "$work/run/glusterd.pid" \
        -l "$work/glusterd.log" --log-level=WARNING
      wait_for "glusterd" 100 port_open 24007 || exit 1
      gcli() { timeout 60 gluster --mode=script --glusterd-sock="$work/run/glusterd.socket" \
                 --log-file="$work/gluster-cli.log" "$@"; }
      gcli volume create tavrin "$addr:$work/brick" force >"$work/gluster-create.log" 2>&1 \
        || { cat "$work/gluster-create.log" >&2; exit 1; }
      gcli volume start tavrin >"$work/gluster-start.log" 2>&1 \
        || { cat "$work/gluster-start.log" >&2; exit 1; }
      for f in "$work"/run/vols/tavrin/*.pid; do
        [ -f "$f" ] && cat "$f" >>"$pids_file"
      done
      # By default the client's quick-read translator keeps the bytes of small files and its
      # metadata cache (stat-prefetch) keeps sizes, both past any page drop of the kernel's:
      # the stress test then loses records. Both off, and the kernel's attribute and entry
      # caches at 0 s for the tests' own plain reads through the other mount.
      mount_options=()
      if [ "${TAVRIN_SHARED_FS_DEFAULTS:-0}" != 1 ]; then
        for o in performance.quick-read performance.stat-prefetch; do
          gcli volume set tavrin "$o" off >>"$work/gluster-set.log" 2>&1 \
            || { cat "$work/gluster-set.log" >&2; exit 1; }
        done
        mount_options=(--attribute-timeout=0 --entry-timeout=0)
      fi
      for m in a b; do
        mkdir -p "$work/mnt-$m"
        start_daemon "mount-$m" glusterfs -N --volfile-server="$addr" --volfile-id=tavrin \
          -l "$work/mount-$m.log" "${mount_options[@]}" "$work/mnt-$m"
        mounts+=("$work/mnt-$m")
        wait_for "mount $m" 100 mountpoint -q "$work/mnt-$m" || exit 1
      done
      ;;
    cephfs)
      # One monitor, one manager, one OSD in memory (memstore), one MDS, authentication off
      # (nothing outside the namespace can reach them), pools of one copy.
      mkdir -p "$work/run" "$work/log" "$work/mon-a" "$work/mgr-x" "$work/osd-0" "$work/mds-a"
      conf="$work/ceph.conf"
      cat >"$conf" <<EOF
[global]
fsid = $(cat /proc/sys/kernel/random/uuid)
mon host = $addr:6789
public network = 10.213.0.0/24
ms bind msgr2 = false
auth cluster required = none
auth service required = none
auth client required = none
run dir = $work/run
admin socket = $work/run/\$name.asok
log file = $work/log/\$name.log
mon data = $work/mon-\$id
mgr data = $work/mgr-\$id
osd data = $work/osd-\$id
mds data = $work/mds-\$id
osd objectstore = memstore
memstore device bytes = 2147483648
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
EOF
      fsid="$(sed -n 's/^fsid = //p' "$conf")"
      ceph-authtool --create-keyring "$work/mon.keyring" --gen-key -n mon. --cap mon 'allow *' \
        >/dev/null || exit 1
      monmaptool --create --add a "$addr:6789" --fsid "$fsid" "$work/monmap" >/dev/null || exit 1
      ceph-mon -c "$conf" --mkfs -i a --monmap "$work/monmap" --keyring "$work/mon.keyring" \
        || exit 1
      start_daemon mon ceph-mon -c "$conf" -f -i a
      wait_for "the monitor" 100 port_open 6789 || exit 1
      cph() { timeout 60 ceph -c "$conf" "$@"; }
      start_daemon mgr ceph-mgr -c "$conf" -f -i x
      osd_uuid="$(cat /proc/sys/kernel/random/uuid)"
      cph osd new "$osd_uuid" >"$work/osd-new.log" 2>&1 || { cat "$work/osd-new.log" >&2; exit 1; }
      ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >"$work/osd-mkfs.log" 2>&1 \
        || { cat "$work/osd-mkfs.log" >&2; exit 1; }
      start_daemon osd ceph-osd -c "$conf" -f -i 0
      osd_up() { timeout 10 ceph -c "$conf" osd stat | grep -q ' 1 up'; }
      wait_for "the OSD" 300 osd_up || { tail -n 30 "$work/log/osd.0.log" >&2; exit 1; }
      start_daemon mds ceph-mds -c "$conf" -f -i a
      { cph osd pool create tavrin_meta 8 && cph osd pool create tavrin_data 8 &&
        cph fs new tavrin tavrin_meta tavrin_data; } >"$work/fs-new.log" 2>&1 \
        || { cat "$work/fs-new.log" >&2; exit 1; }
      wait_for "an active MDS" 300 bash -c "timeout 10 ceph -c '$conf' mds stat | grep -q 'up:active'" \
        || { cph -s >&2; exit 1; }
      for m in a b; do
        mkdir -p "$work/mnt-$m"
        start_daemon "mount-$m" ceph-fuse -c "$conf" -f ${TAVRIN_CEPH_FUSE_OPTIONS:-} "$work/mnt-$m"
        mounts+=("$work/mnt-$m")
        wait_for "mount $m" 150 mountpoint -q "$work/mnt-$m" || exit 1
      done
      ;;
    *)
      echo "unknown TAVRIN_SHARED_FS=$fs (moosefs, glusterfs, cephfs)" >&2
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
  if [ "$fs" = moosefs ]; then
    echo "== the same with clients that keep their cached pages (cache mode YES)" >&2
    mkdir -p "$work/mnt-c/tmp"
    TMPDIR="$work/mnt-c/tmp" TAVRIN_TEST_OTHER_TMPDIR="$work/mnt-d/tmp" lock_suites
  fi
  if [ "$fs" != moosefs ] && [ "${TAVRIN_SHARED_SUITES:-0}" != 1 ]; then
    # Every suite on a GlusterFS mount takes hours (its fault sweeps make thousands of small
    # synced writes); asked for by TAVRIN_SHARED_SUITES=1.
    echo "== every suite on the mount: not run on $fs unless TAVRIN_SHARED_SUITES=1" >&2
    exit "$failed"
  fi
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
  glusterfs) tools=(glusterd gluster glusterfs); packages=(glusterfs-server glusterfs-client) ;;
  cephfs) tools=(ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph ceph-authtool monmaptool)
          packages=(ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph-common) ;;
  *) echo "unknown TAVRIN_SHARED_FS=$fs (moosefs, glusterfs, cephfs)" >&2; exit 2 ;;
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
