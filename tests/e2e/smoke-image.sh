#!/usr/bin/env bash
# Boot the e2e guest image the way kestrow boots a VM (qcow2 overlay, NoCloud
# seed ISO, QEMU user networking with an SSH forward) and check what a user of
# the image relies on: key login, host name, password-free sudo, /bin/sh as the
# login shell, cloud-init done without error and its schema check passing on
# the system, password and root logins refused, and the ACPI power button
# shutting the guest down.
#
# Usage: smoke-image.sh [IMAGE]   (default: the image build-image.sh prints)
# Runs QEMU inside private net+pid namespaces: nothing leaves this machine and
# nothing outlives the script. Where the CPU has no vmx/svm, QEMU runs under
# TCG, and the first boot takes about two minutes.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
NAME=smoke
PORT=2222

log() { printf '[smoke] %s\n' "$*" >&2; }
fail() { log "FAIL: $*"; exit 1; }

if [[ -z ${_KESTROW_SMOKE_NS:-} ]]; then
    IMAGE=${1:-$("$HERE/build-image.sh" | tail -n1)}
    IMAGE=$(readlink -f "$IMAGE")
    [[ -f $IMAGE ]] || fail "no image at $IMAGE"
    _KESTROW_SMOKE_NS=1 exec unshare --net --pid --fork --mount-proc "$0" "$IMAGE"
fi
IMAGE=$1
ip link set lo up

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

ssh-keygen -q -t ed25519 -N '' -C smoke -f key
cat >user-data <<EOF
#cloud-config
users:
  - name: debian
    sudo: ALL=(ALL) NOPASSWD:ALL
    shell: /bin/sh
    ssh_authorized_keys:
      - $(cat key.pub)

ssh_pwauth: false
disable_root: true
EOF
printf 'instance-id: %s\nlocal-hostname: %s\n' "$NAME" "$NAME" >meta-data
genisoimage -quiet -output seed.iso -volid cidata -joliet -rock user-data meta-data
qemu-img create -q -f qcow2 -F qcow2 -b "$IMAGE" overlay.qcow2

ACCEL=(-enable-kvm -cpu host)
if ! grep -Eqw 'vmx|svm' /proc/cpuinfo; then
    ACCEL=(-accel tcg -cpu max)
    log "no hardware virtualisation: booting under TCG (about two minutes)"
fi
start=$(date +%s)
qemu-system-x86_64 "${ACCEL[@]}" -machine q35 -m 1024 -smp 1 -vga virtio \
    -display vnc=127.0.0.1:1 \
    -drive file="$WORK/overlay.qcow2",if=virtio,format=qcow2 \
    -drive file="$WORK/seed.iso",if=virtio,format=raw \
    -netdev user,id=net0,hostfwd=tcp:127.0.0.1:$PORT-:22 \
    -device virtio-net-pci,netdev=net0 -boot order=c \
    -serial file:"$WORK/serial.log" \
    -qmp unix:"$WORK/qmp.sock",server=on,wait=off \
    -pidfile "$WORK/qemu.pid" -daemonize
qemu_pid=$(cat "$WORK/qemu.pid") # QEMU removes the file when it ends
trap 'kill "$qemu_pid" 2>/dev/null || true; rm -rf "$WORK"' EXIT

SSH_OPTS=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
    -o ConnectTimeout=10 -p "$PORT")
# Key login; retries an exit of 255 (no connection yet, or sshd restarting).
guest() {
    local rc i
    for i in 1 2 3 4 5 6; do
        rc=0
        ssh "${SSH_OPTS[@]}" -o BatchMode=yes -i key debian@127.0.0.1 "$@" || rc=$?
        [[ $rc -ne 255 ]] && return $rc
        sleep 5
    done
    return 255
}

deadline=$(( start + ${SMOKE_BOOT_TIMEOUT:-600} ))
until ssh "${SSH_OPTS[@]}" -o BatchMode=yes -i key debian@127.0.0.1 true 2>/dev/null; do
    if (( $(date +%s) > deadline )); then
        tail -n 40 "$WORK/serial.log" >&2 || true
        fail "no SSH login within ${SMOKE_BOOT_TIMEOUT:-600} s"
    fi
    sleep 3
done
log "first SSH login after $(( $(date +%s) - start )) s"

# Exit status 0: done, with neither errors nor recoverable errors (warnings).
rc=0
status=$(guest cloud-init status --wait) || rc=$?
log "cloud-init: $(echo "$status" | tail -n1) (exit status $rc) after $(( $(date +%s) - start )) s"
[[ $rc -eq 0 && $(echo "$status" | tail -n1) == "status: done" ]] || {
    guest sudo -n cat /var/log/cloud-init.log | grep -E 'WARNING|ERROR|Traceback' | tail -n 20 >&2 || true
    fail "cloud-init did not finish cleanly: $status"
}

guest sudo -n cloud-init schema --system >&2 || fail "cloud-init schema --system failed"

[[ $(guest hostname) == "$NAME" ]] || fail "host name is not $NAME"
[[ $(guest sudo -n id -u) == 0 ]] || fail "password-free sudo does not work"
[[ $(guest 'getent passwd debian | cut -d: -f7') == /bin/sh ]] || fail "login shell is not /bin/sh"
[[ $(guest 'ls /etc/ssh/ssh_host_*_key | wc -l') -ge 1 ]] || fail "no SSH host keys"
guest 'sudo -n passwd -S root' | grep -Eq '^root L' || fail "root password not locked"
guest 'ip -4 -o addr show' | grep -q '10\.0\.2\.15/' || fail "no DHCP address 10.0.2.15"
guest 'sudo -n blkid -t LABEL=cidata -o device' | grep -q '^/dev/vd' || fail "seed not seen as a virtio disk labelled cidata"
guest 'cat /run/cloud-init/result.json' | grep -q 'DataSourceNoCloud' || fail "data source is not NoCloud"
[[ $(guest 'systemctl is-active systemd-logind dbus') == $'active\nactive' ]] ||
    fail "systemd-logind or dbus is not running"
for unit in apt-daily.timer apt-daily-upgrade.timer systemd-timesyncd.service; do
    state=$(guest "systemctl is-enabled $unit 2>/dev/null || true")
    [[ $state == masked || -z $state || $state == not-found ]] || fail "$unit is $state"
done

# Logins that must be refused. The password attempt is answered by sshd
# itself ("Permission denied"), not by a missing network path.
out=$(ssh "${SSH_OPTS[@]}" -o BatchMode=yes -o PreferredAuthentications=password \
    -o PubkeyAuthentication=no debian@127.0.0.1 true 2>&1) && fail "password login accepted"
# sshd offers public keys only: with passwords allowed it would name "password" too.
grep -q 'Permission denied (publickey)\.' <<<"$out" || fail "password login: unexpected answer: $out"
out=$(ssh "${SSH_OPTS[@]}" -o BatchMode=yes -i key root@127.0.0.1 true 2>&1) && fail "root login accepted"
grep -q 'Permission denied (publickey)\.' <<<"$out" || fail "root login: unexpected answer: $out"

# The power button (what kestrow stop presses): logind shuts the guest down and
# QEMU ends by itself.
python3 - "$WORK/qmp.sock" <<'EOF'
import json, socket, sys
qmp = socket.socket(socket.AF_UNIX)
qmp.settimeout(10)
qmp.connect(sys.argv[1])
replies = qmp.makefile("r")
replies.readline()  # the greeting
for command in ("qmp_capabilities", "system_powerdown"):
    qmp.sendall(json.dumps({"execute": command}).encode() + b"\n")
    while "return" not in (reply := json.loads(replies.readline())):
        if "error" in reply:
            sys.exit("QMP %s: %s" % (command, reply["error"]))
EOF
pressed=$(date +%s)
while [[ -d /proc/$qemu_pid ]] && ! grep -q ') Z ' "/proc/$qemu_pid/stat" 2>/dev/null; do
    (( $(date +%s) - pressed < 120 )) || fail "the guest ignored the power button for 120 s"
    sleep 0.5
done
log "power button: the guest shut down in $(( $(date +%s) - pressed )) s"

log "all checks passed ($(( $(date +%s) - start )) s since start)"
