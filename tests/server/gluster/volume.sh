#!/usr/bin/env bash
# A GlusterFS volume on this machine, for the tests of several servers on a real network
# file system: one glusterd bound to 127.0.0.2 (Gluster refuses a brick on 127.0.0.1 or
# localhost) with working and run folders of its own below DIR, one brick in DIR/brick (on
# the root file system, hence "force"), and the volume mounted twice through FUSE, as
# DIR/mount-a and DIR/mount-b: two independent clients of one volume, as two machines are.
#
#   volume.sh up DIR     brings it up in about 5 s; exits 77, saying why, where it cannot be
#                        had here (not root, no /dev/fuse, no glusterfs-server and
#                        glusterfs-client, glusterd's port taken)
#   volume.sh down DIR   takes it down: both mounts, the volume, and every process by its pid
#
# The volume has the client caches the servers need off (the README's "Shared storage"), and
# the mounts cache no attributes or entries. Some of Gluster's paths are the machine's
# (/var/log/glusterfs, /var/run/gluster, port 24007): one such volume at a time.
set -eu

action=${1:?usage: volume.sh up|down DIR}
dir=${2:?usage: volume.sh up|down DIR}
volume=parveltest
host=127.0.0.2
cli() { timeout 60 gluster --mode=script --glusterd-sock="$dir/run/glusterd.socket" "$@"; }
skip() { echo "volume.sh: $*" >&2; exit 77; }

# The processes of this volume, by the pids their files name or their mount points.
pids() {
    for file in "$dir/glusterd.pid" "$dir"/run/vols/$volume/*.pid; do
        [ -f "$file" ] && cat "$file"
    done
    for mount in "$dir/mount-a" "$dir/mount-b"; do
        grep -l -a -- "$mount" /proc/[0-9]*/cmdline 2>/dev/null | cut -d/ -f3
    done
}

down() {
    for mount in "$dir/mount-a" "$dir/mount-b"; do
        if grep -q " $mount fuse" /proc/mounts 2>/dev/null; then
            umount "$mount" 2>/dev/null || umount -l "$mount" || true
        fi
    done
    if [ -S "$dir/run/glusterd.socket" ]; then
        cli volume stop $volume force >/dev/null 2>&1 || true
    fi
    running=$(pids | sort -u | tr '\n' ' ')
    [ -n "$running" ] && kill $running 2>/dev/null || true
    for _ in $(seq 50); do
        alive=""
        for pid in $running; do
            kill -0 "$pid" 2>/dev/null && alive="$alive $pid"
        done
        [ -z "$alive" ] && return 0
        sleep 0.1
    done
    kill -9 $alive 2>/dev/null || true
}

case $action in
down)
    down
    exit 0
    ;;
up) ;;
*)
    echo "usage: volume.sh up|down DIR" >&2
    exit 2
    ;;
esac

[ "$(id -u)" = 0 ] || skip "GlusterFS needs root to run glusterd and to mount"
[ -c /dev/fuse ] || skip "no /dev/fuse: FUSE mounts cannot be made here"
for program in glusterd gluster glusterfsd mount.glusterfs; do
    command -v $program >/dev/null 2>&1 || [ -x /usr/sbin/$program ] || [ -x /sbin/$program ] \
        || skip "no $program (Debian packages glusterfs-server and glusterfs-client)"
done
PATH=$PATH:/usr/sbin:/sbin
if (exec 3<>/dev/tcp/$host/24007) 2>/dev/null; then
    skip "another glusterd has port 24007 of $host"
fi

mkdir -p "$dir/work" "$dir/run" "$dir/log" "$dir/brick" "$dir/mount-a" "$dir/mount-b"
trap 'down' EXIT
cat >"$dir/glusterd.vol" <<END
volume management
    type mgmt/glusterd
    option working-directory $dir/work
    option run-directory $dir/run
    option glusterd-sockfile $dir/run/glusterd.socket
    option transport-type socket
    option transport.socket.bind-address $host
    option ping-timeout 0
    option event-threads 1
end-volume
END
glusterd -f "$dir/glusterd.vol" -p "$dir/glusterd.pid" -l "$dir/log/glusterd.log" \
    || skip "glusterd did not start here; see $dir/log/glusterd.log"
for _ in $(seq 100); do
    [ -S "$dir/run/glusterd.socket" ] && cli volume list >/dev/null 2>&1 && break
    sleep 0.1
done
cli volume create $volume "$host:$dir/brick" force >/dev/null
# What the servers need of the client: nothing answered from a cache another mount's change
# has made stale (a size, a look-up, a file's first bytes).
for option in performance.stat-prefetch performance.quick-read performance.io-cache performance.read-ahead \
              performance.open-behind; do
    cli volume set $volume $option off >/dev/null
done
cli volume start $volume >/dev/null
for mount in "$dir/mount-a" "$dir/mount-b"; do
    name=$(basename "$mount")
    timeout 60 mount -t glusterfs \
        -o "log-file=$dir/log/$name.log,attribute-timeout=0,entry-timeout=0,negative-timeout=0" \
        "$host:/$volume" "$mount" || skip "the FUSE mount of the volume failed here; see $dir/log/$name.log"
done
# Each mount sees what the other writes.
echo up >"$dir/mount-a/.volume-up"
[ "$(cat "$dir/mount-b/.volume-up")" = up ] || { echo "volume.sh: the two mounts do not agree" >&2; exit 1; }
rm "$dir/mount-a/.volume-up"
trap - EXIT
