#!/usr/bin/env bash
# Runs as root inside the booted guest (scripts/system_test.sh starts it as
# a unit): the installed package as a desktop user meets it, under the
# guest's real systemd, polkit, pkexec and sudo. Every check names its
# step; the first failure ends the run.
set -uo pipefail
share=/mnt/system-test
out=/mnt/system-test-out
unit=korvane-vesk-helper.service
unit_file=/etc/systemd/system/$unit
wants=/etc/systemd/system/multi-user.target.wants/$unit
socket=/run/korvane-vesk/helper.sock
helper=/usr/lib/korvane-vesk/KorvaneVeskHelperService
core=/usr/lib/korvane-vesk/KorvaneVeskCore
address=/tmp/KorvaneVeskSocket_1.sock
session=0123456789abcdef0123456789abcdef
greeting="hello from the system test"
# The desktop user's primary group differs from its user ID, so that a
# swapped uid and gid shows.
desk_uid=1000 desk_gid=1500 other_uid=1001
export DEBIAN_FRONTEND=noninteractive
touch "$out/started"

step=setup
step() {
  step=$1
  echo "$step" >"$out/step"
  echo "== $step"
}
ok() { echo "ok   [$step] $*"; }
fail() {
  echo "FAIL [$step] $*"
  echo "  state of $unit:"
  systemctl status "$unit" --no-pager -n 30 2>&1 | sed 's/^/  | /'
  exit 1
}
# wait_for SECONDS COMMAND...: true once COMMAND succeeds within the time.
wait_for() {
  local deadline=$(($(date +%s%N) + $1 * 1000000000))
  shift
  until "$@"; do
    [ "$(date +%s%N)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
alive() { [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }
gone() { ! alive "$1"; }
main_pid() { systemctl show -p MainPID --value "$unit"; }
unit_active() { [ "$(systemctl is-active "$unit")" = active ]; }
property() { systemctl show -p "$1" --value "$unit"; }
# as USER COMMAND...: the command as that user, with its groups.
as() {
  local user=$1
  shift
  setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups \
    env HOME="/home/$user" USER="$user" LOGNAME="$user" "$@"
}
# pkexec and sudo as USER from a shell of that user's, as a terminal runs
# them (pkexec refuses a caller whose parent is PID 1); at most a minute.
as_shell() {
  local user=$1
  shift
  timeout 60 setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups \
    env HOME="/home/$user" USER="$user" LOGNAME="$user" bash -c '"$@"; exit $?' sh "$@"
}

# request USER PROTOCOL METHOD PATH [BODY]: sets reply_status and reply_body.
request() {
  local user=$1 protocol=$2 method=$3 path=$4 body=${5-}
  local args=(-sS --max-time 15 --unix-socket "$socket" -w '\n%{http_code} %{http_version}')
  [ "$protocol" = 2 ] && args+=(--http2-prior-knowledge)
  [ "$method" = POST ] && args+=(-H 'content-type: application/json' --data-binary "$body")
  local output
  output=$(as "$user" curl "${args[@]}" "http://localhost$path" 2>&1) ||
    fail "$method $path over HTTP/$protocol as $user: curl failed with status $?: $output"
  local tail=${output##*$'\n'}
  reply_body=${output%$'\n'*}
  reply_status=${tail%% *}
  [ "${tail##* }" = "$protocol" ] ||
    fail "$method $path over HTTP/$protocol was answered over HTTP/${tail##* }"
}
# call STATUS PROTOCOL METHOD PATH [BODY], as the desktop user.
call() {
  local expected=$1
  shift
  request desk "$@"
  [ "$reply_status" = "$expected" ] ||
    fail "$2 $3 over HTTP/$1 answered $reply_status, not $expected: $reply_body"
}
# start_core PROTOCOL: sets core_pid to the Core the helper started, checked.
start_core() {
  call 200 "$1" POST /start "{\"address\":\"$address\",\"sessionId\":\"$session\"}"
  core_pid=$(sed -n 's/.*"pid":\([0-9][0-9]*\).*/\1/p' <<<"$reply_body")
  [ -n "$core_pid" ] || fail "/start answered no pid: $reply_body"
  alive "$core_pid" || fail "the Core $core_pid from /start is not running"
  [ "$(readlink "/proc/$core_pid/exe")" = "$core" ] ||
    fail "process $core_pid runs $(readlink "/proc/$core_pid/exe"), not $core"
  local ids
  ids=$(awk '/^Uid:/ { u = $2 " " $3 " " $4 } /^Gid:/ { g = $2 " " $3 " " $4 } END { print u " / " g }' \
    "/proc/$core_pid/status")
  [ "$ids" = "$desk_uid 0 0 / $desk_gid 0 0" ] ||
    fail "the Core runs with real, effective, saved uid / gid $ids, not $desk_uid 0 0 / $desk_gid 0 0"
  local cgroup
  cgroup=$(sed -n 's/^0:://p' "/proc/$core_pid/cgroup")
  [ "$cgroup" = "/system.slice/$unit" ] || fail "the Core runs in the cgroup $cgroup, not the unit's"
}
ping_ok() {
  call 200 1.1 GET "/ping?coreSha256=$digest"
  [ "$reply_body" = "$helper" ] || fail "/ping answered '$reply_body', not the helper's path"
  call 200 2 GET "/ping?coreSha256=$digest"
}
# check_installed: the unit is the desktop user's, enabled, active, serving.
check_installed() {
  [ -f "$unit_file" ] || fail "no $unit_file"
  local environment
  environment=$(property Environment)
  [ "$environment" = "KORVANE_HELPER_OWNER_UID=$desk_uid KORVANE_HELPER_OWNER_GID=$desk_gid" ] ||
    fail "the unit's environment is '$environment', not the desktop user's IDs $desk_uid and $desk_gid"
  [ "$(property Group)" = "$desk_gid" ] || fail "the unit's Group is '$(property Group)', not $desk_gid"
  grep -q "path=$helper " <<<"$(property ExecStart)" ||
    fail "the unit does not start $helper: $(property ExecStart)"
  [ "$(systemctl is-enabled "$unit")" = enabled ] ||
    fail "the unit is $(systemctl is-enabled "$unit"), not enabled"
  [ "$(readlink -f "$wants")" = "$unit_file" ] || fail "no link $wants to the unit"
  wait_for 10 unit_active ||
    fail "the service is $(systemctl is-active "$unit"), not active"
  wait_for 10 test -S "$socket" || fail "no socket at $socket"
  [ "$(stat -c '%a %U %G' "$socket")" = "660 root desk" ] ||
    fail "the socket is $(stat -c '%a %U %G' "$socket"), not 660 root desk"
  [ "$(stat -c '%a %U %G' /run/korvane-vesk)" = "755 root desk" ] ||
    fail "/run/korvane-vesk is $(stat -c '%a %U %G' /run/korvane-vesk), not 755 root desk (systemd gives it the unit's Group)"
  ok "unit for uid $desk_uid gid $desk_gid, enabled, active; socket 660 root:desk in a 755 directory"
}
check_uninstalled() {
  wait_for 10 gone "$1" || fail "the helper $1 still runs"
  wait_for 10 gone "$2" || fail "the Core $2 still runs"
  [ ! -e "$unit_file" ] || fail "$unit_file is still there"
  [ ! -L "$wants" ] || fail "$wants is still there"
  [ "$(property LoadState)" = not-found ] || fail "systemd still has the unit: $(property LoadState)"
  [ ! -e /run/korvane-vesk ] || fail "/run/korvane-vesk is still there"
  local programs
  programs=$(find /proc/[0-9]*/exe -lname '/usr/lib/korvane-vesk/*' 2>/dev/null)
  [ -z "$programs" ] || fail "still running from /usr/lib/korvane-vesk: $programs"
}

step boot
[ "$(cat /proc/1/comm)" = systemd ] || fail "PID 1 is $(cat /proc/1/comm), not systemd"
[ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ] || fail "/sys/fs/cgroup is not a cgroup2 tree"
state=$(timeout 90 systemctl is-system-running --wait)
case $state in
  running) ;;
  *) fail "the guest is $state: $(systemctl --failed --plain --no-legend | tr '\n' ' ')" ;;
esac
ok "systemd $(systemctl --version | awk 'NR == 1 { print $2 }') is PID 1 on cgroup2, the system is $state"

step "desktop users, sudo and the polkit rule"
groupadd -g $desk_gid desk && useradd -m -u $desk_uid -g desk -s /bin/bash desk || fail "useradd desk"
# The other user may reach the socket (it is in the desktop user's group):
# what refuses it is the helper.
useradd -m -u $other_uid -U -G desk -s /bin/bash other || fail "useradd other"
printf '%s ALL=(root) NOPASSWD: /usr/bin/KorvaneVeskHelperService\n' desk other >/etc/sudoers.d/system-test
chmod 0440 /etc/sudoers.d/system-test
# Grants the desktop user exactly the helper's two actions, no password.
cat >/etc/polkit-1/rules.d/50-system-test.rules <<'EOF'
polkit.addRule(function(action, subject) {
    if ((action.id == "com.brivel.ostra.vesk.helper" ||
         action.id == "com.brivel.ostra.vesk.helper.bin") && subject.user == "desk") {
        return polkit.Result.YES;
    }
});
EOF
ok "desk ($desk_uid:$desk_gid), other ($other_uid, in group desk)"

step "install the package"
timeout 300 apt-get install -y -q --no-install-recommends "$share/korvane-vesk.deb" >/tmp/apt.log 2>&1 ||
  fail "apt-get install failed: $(tail -5 /tmp/apt.log)"
version=$(dpkg-query -W -f='${Version}' korvane-vesk)
[ "$(dpkg-query -W -f='${Status}' korvane-vesk)" = "install ok installed" ] || fail "not installed"
[ ! -e "$unit_file" ] || fail "the package wrote $unit_file by itself"
digest=$(sha256sum "$core" | cut -d' ' -f1)
wrong_digest=$(printf 'another Core' | sha256sum | cut -d' ' -f1)
ok "korvane-vesk $version, no unit yet"

step "polkit actions"
for action in "com.brivel.ostra.vesk.helper $helper" \
  "com.brivel.ostra.vesk.helper.bin /usr/bin/KorvaneVeskHelperService"; do
  set -- $action
  text=$(pkaction --action-id "$1" --verbose 2>&1) || fail "pkaction knows no action $1: $text"
  grep -qx "  annotation: *org.freedesktop.policykit.exec.path -> $2" <<<"$text" ||
    fail "$1 is not for $2: $text"
  grep -qx "  message: *Authentication is required to install or uninstall the Korvane Vesk helper service" <<<"$text" ||
    fail "$1 has another message: $text"
  grep -qx "  implicit active: *auth_admin_keep" <<<"$text" ||
    fail "$1 does not ask active sessions for auth_admin_keep: $text"
  ok "$1: $2, auth_admin_keep when active, its own message"
done
set --
sed 's/^/  | /' <<<"$text"
output=$(as_shell desk pkexec /usr/bin/true 2>&1)
status=$?
[ $status = 127 ] && grep -q "Error creating textual authentication agent" <<<"$output" ||
  fail "pkexec /usr/bin/true as desk gave status $status ($output), not the refusal 127"
ok "pkexec /usr/bin/true as desk is refused (status 127): the rule grants only the helper"

step "pkexec install"
# As the README tells users: pkexec finds it on PATH, as /usr/bin/….
output=$(as_shell desk pkexec KorvaneVeskHelperService install 2>&1) ||
  fail "pkexec KorvaneVeskHelperService install as desk failed with status $?: $output"
check_installed

step "the API as the desktop user"
as desk python3 "$share/core_client.py" "$address" "$greeting" &
client=$!
wait_for 10 test -S "$address" || fail "the Core's client did not listen at $address"
ping_ok
ok "/ping with the packaged Core's digest: 200 over HTTP/1.1 and HTTP/2, the helper's path"
call 409 1.1 GET "/ping?coreSha256=$wrong_digest"
grep -q '"code":"coreSha256Mismatch"' <<<"$reply_body" || fail "/ping with another digest: $reply_body"
call 409 2 GET "/ping?coreSha256=$wrong_digest"
ok "/ping with another digest: 409 coreSha256Mismatch over HTTP/1.1 and HTTP/2"
start_core 1.1
ok "/start over HTTP/1.1: Core $core_pid with uid $desk_uid 0 0, gid $desk_gid 0 0, in the unit's cgroup"
logs_greet() {
  request desk 2 GET /logs
  [ "$reply_status" = 200 ] && grep -qx "$greeting" <<<"$reply_body"
}
wait_for 10 logs_greet || fail "/logs over HTTP/2 never showed the Core's line: $reply_status $reply_body"
ok "/logs over HTTP/2 holds the Core's line"
call 200 2 POST /stop "{\"sessionId\":\"$session\"}"
[ "$reply_body" = "{\"sessionId\":\"$session\",\"stopped\":true}" ] || fail "/stop answered $reply_body"
wait_for 5 gone "$core_pid" || fail "the Core $core_pid still runs after /stop"
call 200 1.1 GET /logs
start_core 2
call 200 1.1 POST /stop "[\"$session\"]"
wait_for 5 gone "$core_pid" || fail "the Core $core_pid still runs after /stop"
ok "/stop over HTTP/2 and HTTP/1.1 ends the Core; /start over HTTP/2 too"

step "other users are refused"
for user in other root; do
  for protocol in http1 http2; do
    seen=$(as "$user" python3 "$share/no_reply.py" "$socket" "$protocol")
    [ "$seen" = "closed 0" ] || fail "$user over $protocol: $seen, not closed without a byte"
  done
done
ok "other (in group desk) and root: closed without a byte, over HTTP/1.1 and HTTP/2"

step "kill -9 of the helper"
start_core 2
helper_pid=$(main_pid)
killed=$(date +%s%N)
kill -KILL "$helper_pid"
wait_for 10 gone "$core_pid" || fail "the Core $core_pid outlived its killed helper"
restarted() {
  local pid
  pid=$(main_pid)
  [ "$pid" != 0 ] && [ "$pid" != "$helper_pid" ] && unit_active
}
wait_for 20 restarted || fail "systemd did not restart the helper within 20 s: $(systemctl is-active "$unit")"
waited=$((($(date +%s%N) - killed) / 1000000))
[ "$waited" -ge 4500 ] || fail "the helper came back after $waited ms, before RestartSec (5 s)"
[ "$(property NRestarts)" = 1 ] || fail "NRestarts is $(property NRestarts), not 1"
wait_for 10 test -S "$socket" || fail "the restarted helper has no socket"
ping_ok
ok "the Core died with its helper; systemd restarted the helper after $waited ms; it serves"

step "systemctl stop"
start_core 1.1
helper_pid=$(main_pid)
timeout 30 systemctl stop "$unit" || fail "systemctl stop failed or took over 30 s"
gone "$core_pid" || fail "the Core $core_pid outlived the stopped service"
gone "$helper_pid" || fail "the helper $helper_pid still runs"
[ "$(property Result)" = success ] && [ "$(property ExecMainStatus)" = 0 ] ||
  fail "the service stopped with Result=$(property Result), status $(property ExecMainStatus)"
[ ! -e /run/korvane-vesk ] || fail "/run/korvane-vesk is left after the stop"
ok "the Core is gone, the helper exited with status 0, its directory is removed"
timeout 30 systemctl start "$unit" || fail "systemctl start failed"
wait_for 10 test -S "$socket" || fail "no socket after systemctl start"

step upgrade
start_core 2
helper_pid=$(main_pid)
timeout 300 apt-get install -y -q --no-install-recommends "$share/korvane-vesk-upgrade.deb" >/tmp/apt.log 2>&1 ||
  fail "apt-get install of the second build failed: $(tail -5 /tmp/apt.log)"
[ "$(dpkg-query -W -f='${Version}' korvane-vesk)" = "$version+systemtest1" ] ||
  fail "installed is $(dpkg-query -W -f='${Version}' korvane-vesk), not $version+systemtest1"
wait_for 15 restarted || fail "the upgrade did not restart the helper (main PID $(main_pid), was $helper_pid)"
wait_for 10 gone "$core_pid" || fail "the old Core $core_pid still runs after the upgrade"
check_installed
ping_ok
ok "$version -> $version+systemtest1: new helper $(main_pid) (was $helper_pid), old Core gone"

step "pkexec uninstall with a Core running"
start_core 1.1
helper_pid=$(main_pid)
output=$(as_shell desk pkexec "$helper" uninstall 2>&1) ||
  fail "pkexec $helper uninstall as desk failed with status $?: $output"
check_uninstalled "$helper_pid" "$core_pid"
ok "no unit, no wants link, no socket, no helper, no Core"

step "sudo install"
output=$(as_shell desk sudo -n KorvaneVeskHelperService install 2>&1) ||
  fail "sudo KorvaneVeskHelperService install as desk failed with status $?: $output"
check_installed
helper_pid=$(main_pid)
output=$(as_shell other sudo -n KorvaneVeskHelperService install 2>&1) &&
  fail "sudo KorvaneVeskHelperService install as other succeeded over desk's service"
grep -q "already installed for UID $desk_uid" <<<"$output" || fail "other's install failed otherwise: $output"
[ "$(main_pid)" = "$helper_pid" ] || fail "other's refused install restarted the helper"
check_installed
ok "another user's install is refused and changes nothing: $output"
echo "-- systemd-analyze security $unit"
systemd-analyze security --no-pager "$unit" 2>&1 | sed 's/^/  | /'

step "purge with a Core running"
start_core 2
helper_pid=$(main_pid)
timeout 300 apt-get purge -y -q korvane-vesk >/tmp/apt.log 2>&1 || fail "apt-get purge failed: $(tail -5 /tmp/apt.log)"
check_uninstalled "$helper_pid" "$core_pid"
kill "$client"
wait "$client" 2>/dev/null
rm -f "$address"
dpkg-query -W -f='${Status}' korvane-vesk 2>/dev/null | grep -q installed &&
  fail "dpkg still lists korvane-vesk: $(dpkg-query -W -f='${Status}' korvane-vesk)"
left=$(find / /run /tmp /dev/shm -xdev -iname '*korvane*' 2>/dev/null)
[ -z "$left" ] || fail "left behind: $left"
ok "the package, its unit, socket, processes and files are all gone"

step "the helper's journal"
journalctl --sync 2>/dev/null
own=$(journalctl -q -o short _SYSTEMD_UNIT="$unit")
[ -z "$own" ] || fail "the helper or its Core wrote to the journal: $own"
about=$(journalctl -q -u "$unit" | wc -l)
[ "$about" -gt 0 ] || fail "the journal holds nothing about $unit at all"
ok "no line from the helper; $about lines from systemd about the unit"

touch "$out/passed"
echo "all checks passed"
