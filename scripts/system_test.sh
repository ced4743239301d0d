#!/usr/bin/env bash
# Boots Debian 12 with systemd as PID 1 in a container (systemd-nspawn),
# installs the package there and drives it as a desktop user would
# (tests/system/guest_test.sh): pkexec and sudo install, the API over the
# socket, a killed helper, a stopped service, an upgrade, uninstall, purge.
#
# Usage: scripts/system_test.sh [PACKAGE.deb]   (without one, builds it)
# Needs root and Debian's mirror (for the guest's root, cached in
# /var/cache/korvane-vesk-system-test). Where no container can boot, it
# fails unless KORVANE_SYSTEM_TEST_OPTIONAL=1.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

no_container() {
  if [ "${KORVANE_SYSTEM_TEST_OPTIONAL-}" = 1 ]; then
    echo "system test: not run (KORVANE_SYSTEM_TEST_OPTIONAL=1): no container can boot here: $*" >&2
    exit 0
  fi
  echo "system test: no container can boot here: $*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || { echo "system test: needs root" >&2; exit 1; }
if [ $# -gt 1 ]; then
  echo "usage: $0 [PACKAGE.deb]" >&2
  exit 2
fi

# How this machine can host a booted container.
fs_type() { stat -f -c %T "$1" 2>/dev/null || echo none; }
if [ -d /run/systemd/system ] && [ "$(cat /proc/1/comm)" = systemd ]; then
  host=systemd
elif [ "$(fs_type /sys/fs/cgroup/systemd)" = cgroupfs ] &&
  [ "$(fs_type /sys/fs/cgroup/unified)" = cgroup2fs ]; then
  host=hybrid
else
  no_container "PID 1 is not systemd and there is no name=systemd and cgroup2 hierarchy under /sys/fs/cgroup"
fi
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
  no_container "the kernel has no overlay file system"

host_packages=(systemd-container debootstrap)
missing=()
for package in "${host_packages[@]}" python3; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "system test: installing ${missing[*]}"
  # Without recommends: systemd-container's libnss-mymachines would edit
  # this machine's /etc/nsswitch.conf.
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi

# remove_tree DIR: unmounts what an interrupted debootstrap or run left
# mounted below DIR (debootstrap may bind-mount the machine's /dev there)
# before it removes DIR, and never crosses into another file system.
remove_tree() {
  local target
  findmnt -n -l -o TARGET | awk -v below="$1/" 'index($0, below) == 1' | sort -r |
    while read -r target; do umount "$target" || umount -l "$target"; done
  rm -rf --one-file-system "$1"
}

trap 'exit 130' INT TERM
started=$(date +%s)
if [ $# -eq 1 ]; then
  deb=$(realpath "$1")
else
  scripts/setup.sh
  deb=$(scripts/build_package.sh)
fi
[ -f "$deb" ] || { echo "system test: no package at $deb" >&2; exit 1; }

# The guest's root: debootstrap from the mirror this machine's apt sources
# name, plus what the package depends on, cached under a key of all that.
guest_packages=(systemd systemd-sysv dbus sudo curl python3 procps polkitd pkexec libpam-systemd)
sources=$(python3 "$repo/tests/system/apt_sources.py")
mirror=$(awk '$2 == "bookworm" { print $1; exit }' <<<"$sources")
[ -n "$mirror" ] || { echo "system test: the apt sources name no bookworm mirror" >&2; exit 1; }
depends=$(dpkg-deb -f "$deb" Pre-Depends Depends | sed 's/^[^:]*: //' | paste -sd, -)
cache=${KORVANE_SYSTEM_TEST_CACHE:-/var/cache/korvane-vesk-system-test}
key=$(printf '%s\n' 1 "$sources" "${guest_packages[*]}" "$depends" | sha256sum | cut -c1-16)
guest_root=$cache/$key/root
mkdir -p "$cache"
exec 9>"$cache/lock"
flock -w 1800 9 || { echo "system test: $cache is locked by another run" >&2; exit 1; }
if [ ! -d "$guest_root" ]; then
  echo "== guest root: debootstrap bookworm from $mirror into $cache/$key"
  for stale in "$cache"/build.*; do  # left by an interrupted run
    [ -d "$stale" ] && remove_tree "$stale"
  done
  building=$(mktemp -d "$cache/build.XXXXXX")
  trap 'remove_tree "$building"' EXIT
  debootstrap --variant=minbase --include="$(IFS=,; echo "${guest_packages[*]}")" \
    bookworm "$building/root" "$mirror" >"$building/debootstrap.log" 2>&1 ||
    { tail -30 "$building/debootstrap.log" >&2; exit 1; }
  awk '{ print "deb", $1, $2, "main" }' <<<"$sources" >"$building/root/etc/apt/sources.list"
  chroot "$building/root" /bin/sh -c '
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get satisfy -y -qq --no-install-recommends "$1" && apt-get clean' \
    sh "$depends" >"$building/deps.log" 2>&1 ||
    { tail -30 "$building/deps.log" >&2; exit 1; }
  # Only a whole root gets its final name.
  mv "$building" "$cache/$key"
  trap - EXIT
  # Roots of other keys are older builds of this one: drop them.
  for old in "$cache"/*/; do
    [ "${old%/}" = "$cache/$key" ] || remove_tree "${old%/}"
  done
  echo "guest root built in $(($(date +%s) - started)) s"
fi
# Shared while the root is in use: no other run drops it as an old key.
flock -s 9

run=$(mktemp -d /var/tmp/korvane-system-test.XXXXXX)
# nspawn leaves its (empty) state directory behind on a machine without systemd.
nspawn_state_existed=$([ -e /run/systemd/nspawn ] && echo yes || echo no)
cgroup_name=korvane-system-test-$$
nspawn_pid=
cleanup() {
  local status=$?
  set +e
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # nspawn turns SIGTERM into a poweroff of the guest.
    kill -TERM "$nspawn_pid"
    for _ in $(seq 150); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  if [ "$host" = hybrid ]; then
    for hierarchy in systemd unified; do
      group=/sys/fs/cgroup/$hierarchy/$cgroup_name
      [ -d "$group" ] || continue
      # Whatever is left in our own groups is the guest's: end it.
      find "$group" -name cgroup.procs -exec cat {} + 2>/dev/null | xargs -r kill -KILL 2>/dev/null
      for _ in $(seq 50); do
        find "$group" -depth -type d -exec rmdir {} + 2>/dev/null
        [ -d "$group" ] || break
        sleep 0.1
      done
      [ -d "$group" ] && { echo "system test: could not remove $group" >&2; status=1; }
    done
  fi
  remove_tree "$run"
  [ ! -e "$run" ] || { echo "system test: could not remove $run" >&2; status=1; }
  # nspawn cannot remove its propagation directory where /run is no tmpfs
  # (it says "we can't allow that"); what it leaves is removed here.
  rm -rf "/run/systemd/nspawn/propagate/$cgroup_name"
  if [ "$nspawn_state_existed" = no ]; then
    rmdir /run/systemd/nspawn/{locks,propagate} /run/systemd/nspawn 2>/dev/null
  fi
  exit "$status"
}
trap cleanup EXIT

# A fresh copy of the cached root for this run: an overlay over it.
mkdir -p "$run"/{upper,work,merged,share,out}
mount -t overlay overlay \
  -o "lowerdir=$guest_root,upperdir=$run/upper,workdir=$run/work" "$run/merged"

# The package, a second build of it with a higher version (the same files
# repacked), and the guest's test.
version=$(dpkg-deb -f "$deb" Version)
cp "$deb" "$run/share/korvane-vesk.deb"
dpkg-deb -R "$deb" "$run/repack"
sed -i "s/^Version: .*/Version: $version+systemtest1/" "$run/repack/DEBIAN/control"
dpkg-deb --root-owner-group -Zgzip -z1 -b "$run/repack" "$run/share/korvane-vesk-upgrade.deb" >/dev/null
rm -rf "$run/repack"
cp tests/system/guest_test.sh tests/system/no_reply.py tests/system/core_client.py "$run/share/"

# The guest runs the test once it is up and powers off with its status
# (systemctl exit), which becomes nspawn's.
cat >"$run/merged/etc/systemd/system/system-test.service" <<'EOF'
[Unit]
Description=System test of the installed package
After=multi-user.target

[Service]
Type=simple
ExecStart=/bin/sh -c 'timeout -k 10 600 bash /mnt/system-test/guest_test.sh; systemctl exit $$?'
StandardOutput=tty
StandardError=inherit
TTYPath=/dev/console

[Install]
WantedBy=multi-user.target
EOF
# A host name of the guest's own that resolves (sudo looks it up).
echo desktop >"$run/merged/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 desktop\n::1 localhost ip6-localhost ip6-loopback\n' \
  >"$run/merged/etc/hosts"
# No login prompt on the console that carries the test's output.
ln -s /dev/null "$run/merged/etc/systemd/system/console-getty.service"
mkdir -p "$run/merged/etc/systemd/system/multi-user.target.wants"
ln -s ../system-test.service "$run/merged/etc/systemd/system/multi-user.target.wants/system-test.service"

nspawn=(systemd-nspawn --quiet --boot --directory="$run/merged" --machine="$cgroup_name"
  --register=no --private-network --console=read-only
  --bind-ro="$run/share:/mnt/system-test" --bind="$run/out:/mnt/system-test-out")
if [ "$host" = hybrid ]; then
  # nspawn keeps the cgroups it is started in and creates the guest's below
  # them; the guest sees a pure cgroup2 tree, as on a Debian 12 desktop.
  nspawn+=(--keep-unit)
  mkdir /sys/fs/cgroup/systemd/"$cgroup_name" /sys/fs/cgroup/unified/"$cgroup_name"
fi

echo "== boot the guest and run the test in it"
booted=$(date +%s)
(
  if [ "$host" = hybrid ]; then
    echo "$BASHPID" >/sys/fs/cgroup/systemd/"$cgroup_name"/cgroup.procs
    echo "$BASHPID" >/sys/fs/cgroup/unified/"$cgroup_name"/cgroup.procs
    export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
  fi
  exec "${nspawn[@]}" -- systemd.show_status=false
) &
nspawn_pid=$!

# Bounded waits: the guest's test starts within 120 s, and the whole run
# ends within 12 minutes.
deadline_start=$((booted + 120))
deadline_end=$((booted + 720))
while kill -0 "$nspawn_pid" 2>/dev/null; do
  now=$(date +%s)
  if [ ! -e "$run/out/started" ] && [ "$now" -gt "$deadline_start" ]; then
    echo "FAIL [boot] the guest did not start its test within 120 s" >&2
    exit 1
  fi
  if [ "$now" -gt "$deadline_end" ]; then
    echo "FAIL [$(cat "$run/out/step")] the guest did not finish within 12 minutes" >&2
    exit 1
  fi
  sleep 1
done
set +e
wait "$nspawn_pid"
result=$?
set -e
nspawn_pid=
if [ ! -e "$run/out/started" ]; then
  echo "FAIL [boot] the guest stopped (nspawn status $result) before it started its test" >&2
  exit 1
fi
if [ "$result" -eq 124 ]; then
  echo "FAIL [$(cat "$run/out/step")] the guest's test did not finish within 10 minutes" >&2
  exit 1
elif [ "$result" -ne 0 ]; then
  echo "system test failed (guest status $result)" >&2
  exit 1
fi
if [ ! -e "$run/out/passed" ]; then
  echo "FAIL [guest] the guest powered off with status 0 but did not finish its test" >&2
  exit 1
fi
echo "system test passed: guest up and tested in $(($(date +%s) - booted)) s, $(($(date +%s) - started)) s in all"
