#!/usr/bin/env bash
# Build a small bootable Debian 13 (trixie) qcow2 image that behaves like a
# distribution cloud image: GRUB (i386-pc) on an MBR disk, a kernel for VMs,
# cloud-init restricted to the NoCloud data source, openssh-server with host
# keys made at first boot, sudo, DHCP on any en*/eth* NIC, D-Bus and logind
# (so the ACPI power button shuts the guest down), and nothing in the guest
# that reaches out to the network on its own (no time sync, no apt timers, no
# unattended upgrades).
#
# The image is cached outside the checkout, keyed by a hash of this script:
#   ${KESTROW_E2E_CACHE:-/var/cache/kestrow-e2e}/debian13-<hash>.qcow2
# It is built only when absent. The last line printed on stdout is its path.
#
# Needs root and: debootstrap grub-pc-bin qemu-utils e2fsprogs python3 systemd.
# Packages come from the Debian mirror apt on this machine is configured with
# (or DEBIAN_MIRROR, if set): the mirror that serves this machine's own
# release serves trixie under the same URI.
set -euo pipefail

SELF=$(readlink -f "${BASH_SOURCE[0]}")
CACHE_DIR=${KESTROW_E2E_CACHE:-/var/cache/kestrow-e2e}
HASH=$(sha256sum "$SELF" | cut -c1-16)
IMAGE="$CACHE_DIR/debian13-$HASH.qcow2"
SUITE=trixie
DISK_SIZE_MIB=2560     # virtual size of the disk
PART_START_SECTOR=2048 # first partition at 1 MiB; GRUB's core image goes in the gap before it

log() { printf '[build-image] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

if [[ -f $IMAGE ]]; then
    echo "$IMAGE"
    exit 0
fi

[[ $(id -u) -eq 0 ]] || die "must run as root (debootstrap, chroot)"
# Each command this script runs on the host, with the Debian package that has it (systemctl is
# the host's, run on the image's tree: a minimal host may have no systemd).
for tool_package in debootstrap:debootstrap grub-mkimage:grub-common qemu-img:qemu-utils \
    mkfs.ext4:e2fsprogs python3:python3 systemctl:systemd unshare:util-linux flock:util-linux \
    mount:mount chroot:coreutils; do
    command -v "${tool_package%%:*}" >/dev/null ||
        die "missing command: ${tool_package%%:*} (package ${tool_package#*:})"
done
[[ -f /usr/lib/grub/i386-pc/boot.img ]] || die "missing /usr/lib/grub/i386-pc (package grub-pc-bin)"

# Run the build in a private mount namespace so that every mount made for the
# chroot disappears with it, whatever happens, and no other process's
# namespace can copy one of them while it is up (a copy would keep the file
# system busy after our umount).
if [[ -z ${_KESTROW_BUILD_NS:-} ]]; then
    _KESTROW_BUILD_NS=1 exec unshare --mount --propagation private "$SELF" "$@"
fi

# Everything chatty goes to stderr; stdout carries only the final path.
exec 3>&1 1>&2

mkdir -p "$CACHE_DIR"
# One build of each image at a time; a build of another image need not wait.
exec 9>"$IMAGE.lock"
flock 9
if [[ -f $IMAGE ]]; then # built by a concurrent run while we waited
    echo "$IMAGE" >&3
    exit 0
fi

# --- Debian mirror from apt's configuration --------------------------------
# The URI of the first "deb" source for $1 (a suite name).
mirror_for() {
    local suite=$1 f
    # deb822 sources: the first URI of a "deb" stanza whose Suites include the suite.
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -f $f ]] || continue
        awk -v suite="$suite" '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && uri != "") { print uri; found = 1; exit }
                types = ""; suites = ""; uri = ""
            }
            /^[ \t]*$/ { flush(); next }
            /^#/ { next }
            tolower($1) == "types:" { $1 = ""; types = $0 }
            tolower($1) == "suites:" { $1 = ""; suites = $0; gsub(/^ +| +$/, "", suites) }
            tolower($1) == "uris:" { uri = $2 }
            END { if (!found) flush() }
        ' "$f"
    done | head -n1 | grep . && return
    # One-line sources: "deb [options] URI SUITE COMPONENTS..." (either file may be missing,
    # which must not fail the pipeline)
    { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' |
        awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2; exit }' | grep . && return
    return 1
}
# A source for trixie itself, else the one for this machine's own release.
find_mirror() {
    local host_suite
    if [[ -n ${DEBIAN_MIRROR:-} ]]; then
        echo "$DEBIAN_MIRROR"
        return
    fi
    mirror_for "$SUITE" && return
    host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [[ -n $host_suite ]] && mirror_for "$host_suite"
}
MIRROR=$(find_mirror) || die "no Debian $SUITE mirror found in the apt sources (set DEBIAN_MIRROR)"
MIRROR=${MIRROR%/}
log "mirror: $MIRROR"

START=$(date +%s)
WORK=$(mktemp -d "$CACHE_DIR/.build.XXXXXX")
cleanup() {
    # Mounts die with the namespace; unmount anyway so rm cannot reach them.
    umount -R "$WORK/root/proc" "$WORK/root/sys" "$WORK/root/dev" 2>/dev/null || true
    rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT
ROOT="$WORK/root"

# --- Root file system ------------------------------------------------------
# python3-cffi-backend is named because debootstrap does not resolve the
# virtual package that cloud-init's dependencies need. Without dbus,
# hostnamectl and logind cannot work and `cloud-init status --wait` never
# returns; libpam-systemd gives logins a logind session, and logind is what
# turns the ACPI power button into a clean shutdown.
INCLUDE=(
    systemd-sysv udev dbus libpam-systemd kmod iproute2 procps netbase less
    linux-image-cloud-amd64 initramfs-tools e2fsprogs
    cloud-init python3-cffi-backend cloud-guest-utils fdisk
    openssh-server sudo
)
log "debootstrap $SUITE (this takes a few minutes)"
debootstrap --variant=minbase --merged-usr \
    --include="$(IFS=,; echo "${INCLUDE[*]}")" \
    "$SUITE" "$ROOT" "$MIRROR" >"$WORK/debootstrap.log" 2>&1 || {
    tail -n 40 "$WORK/debootstrap.log"
    [[ -f $ROOT/debootstrap/debootstrap.log ]] && tail -n 40 "$ROOT/debootstrap/debootstrap.log"
    die "debootstrap failed"
}

in_root() { chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
mount -t proc proc "$ROOT/proc"
mount -t sysfs sys "$ROOT/sys"

ROOT_UUID=$(cat /proc/sys/kernel/random/uuid)

# Locale: C.UTF-8 is built into libc; cloud-init fails without a valid one.
echo 'LANG=C.UTF-8' >"$ROOT/etc/default/locale"

echo localhost >"$ROOT/etc/hostname"
cat >"$ROOT/etc/hosts" <<'EOF'
127.0.0.1	localhost
::1		localhost ip6-localhost ip6-loopback
ff02::1		ip6-allnodes
ff02::2		ip6-allrouters
EOF

cat >"$ROOT/etc/fstab" <<EOF
UUID=$ROOT_UUID	/	ext4	rw,discard,errors=remount-ro	0	1
EOF

# Root has no usable password; login happens with the key cloud-init installs.
in_root usermod -p '*' root
in_root passwd -l root >/dev/null

# Networking: DHCP on whatever virtio NIC shows up (QEMU user networking).
mkdir -p "$ROOT/etc/systemd/network"
cat >"$ROOT/etc/systemd/network/80-dhcp.network" <<'EOF'
[Match]
Name=en* eth*

[Network]
DHCP=yes

[DHCPv4]
UseDomains=yes
EOF
systemctl --root="$ROOT" enable systemd-networkd.service >/dev/null 2>&1
# Do not hold up boot if no NIC is attached.
mkdir -p "$ROOT/etc/systemd/system/systemd-networkd-wait-online.service.d"
cat >"$ROOT/etc/systemd/system/systemd-networkd-wait-online.service.d/any.conf" <<'EOF'
[Service]
ExecStart=
ExecStart=/usr/lib/systemd/systemd-networkd-wait-online --any --timeout=60
EOF

# cloud-init: NoCloud seed only (or nothing); it must not render networking
# itself (the file above does), and keeps /etc/hosts naming the guest.
cat >"$ROOT/etc/cloud/cloud.cfg.d/90-kestrow.cfg" <<'EOF'
datasource_list: [ NoCloud, None ]
network:
  config: disabled
manage_etc_hosts: true
EOF
rm -f "$ROOT/etc/cloud/cloud.cfg.d/90_dpkg.cfg"

# Nothing in the guest reaches out on its own.
for unit in systemd-timesyncd.service apt-daily.timer apt-daily-upgrade.timer \
    apt-daily.service apt-daily-upgrade.service unattended-upgrades.service \
    e2scrub_all.timer fstrim.timer man-db.timer; do
    systemctl --root="$ROOT" mask "$unit" >/dev/null 2>&1
done
if [[ -d $ROOT/usr/share/unattended-upgrades || -e $ROOT/usr/bin/unattended-upgrade ]]; then
    die "unattended-upgrades must not be in the image"
fi

# SSH: host keys are made at first boot, by cloud-init alone, as in the
# distributions' cloud images. (A drop-in that ran ssh-keygen -A before sshd
# would never have run: ssh.service's own "sshd -t" comes first and fails
# without host keys.)
rm -f "$ROOT"/etc/ssh/ssh_host_*

# A probe for tests that stop a VM while cloud-init's users and ssh modules
# run: at the boot that runs them, a line on the console as each module
# begins, which is when cloud-init writes its semaphore file. Started before
# cloud-init's first stage; it polls with bash's read timeout rather than a
# sleep process, so that it costs the emulated CPU next to nothing.
cat >"$ROOT/usr/local/sbin/kestrow-e2e-users-probe" <<'EOF'
#!/bin/bash
exec 3<> <(:)
for module in users_groups ssh; do
    until [[ -e /var/lib/cloud/instance/sem/config_$module ]]; do read -r -t 0.05 -u 3 || :; done
    echo "kestrow-e2e: cloud-init module $module began" >/dev/kmsg
done
EOF
chmod 0755 "$ROOT/usr/local/sbin/kestrow-e2e-users-probe"
cat >"$ROOT/etc/systemd/system/kestrow-e2e-users-probe.service" <<'EOF'
[Unit]
Description=Console line when cloud-init begins its users module
DefaultDependencies=no
After=local-fs.target
Before=cloud-init-local.service shutdown.target
Conflicts=shutdown.target
ConditionPathExists=!/var/lib/cloud/instance/sem/config_users_groups

[Service]
Type=exec
ExecStart=/usr/local/sbin/kestrow-e2e-users-probe

[Install]
WantedBy=sysinit.target
EOF
systemctl --root="$ROOT" enable kestrow-e2e-users-probe.service >/dev/null 2>&1

# A fresh machine id per VM.
: >"$ROOT/etc/machine-id"
rm -f "$ROOT/var/lib/dbus/machine-id"

# --- Boot loader configuration ---------------------------------------------
KVER=$(basename "$(ls -1 "$ROOT"/boot/vmlinuz-* | sort -V | tail -n1)")
KVER=${KVER#vmlinuz-}
[[ -f $ROOT/boot/initrd.img-$KVER ]] || die "no initrd for kernel $KVER"
grep -Eq '^CONFIG_VIRTIO_BLK=(y|m)' "$ROOT/boot/config-$KVER" || die "kernel lacks virtio-blk"
grep -Eq '^CONFIG_VIRTIO_NET=(y|m)' "$ROOT/boot/config-$KVER" || die "kernel lacks virtio-net"
grep -Eq '^CONFIG_ISO9660_FS=(y|m)' "$ROOT/boot/config-$KVER" || die "kernel lacks iso9660"
grep -Eq '^CONFIG_JOLIET=y' "$ROOT/boot/config-$KVER" || die "kernel lacks joliet"
log "kernel $KVER"

# The /vmlinuz and /initrd.img links follow kernel upgrades inside the guest.
KERNEL=/boot/vmlinuz-$KVER
INITRD=/boot/initrd.img-$KVER
[[ -e $ROOT/vmlinuz && -e $ROOT/initrd.img ]] && { KERNEL=/vmlinuz; INITRD=/initrd.img; }

mkdir -p "$ROOT/boot/grub/i386-pc"
cp /usr/lib/grub/i386-pc/*.mod /usr/lib/grub/i386-pc/*.lst "$ROOT/boot/grub/i386-pc/"
cat >"$ROOT/boot/grub/grub.cfg" <<EOF
set timeout=1
set default=0
insmod serial
serial --unit=0 --speed=115200
terminal_input console serial
terminal_output console serial
menuentry 'Debian GNU/Linux 13' {
    search --no-floppy --fs-uuid --set=root $ROOT_UUID
    linux $KERNEL root=UUID=$ROOT_UUID ro console=tty0 console=ttyS0,115200n8
    initrd $INITRD
}
EOF

# --- Trim -------------------------------------------------------------------
in_root apt-get clean
rm -rf "$ROOT"/var/lib/apt/lists/* "$ROOT"/var/cache/apt/*.bin \
    "$ROOT"/var/cache/debconf/*-old "$ROOT"/var/lib/dpkg/*-old \
    "$ROOT"/usr/share/man/* "$ROOT"/usr/share/info/* \
    "$ROOT"/tmp/* "$ROOT"/var/tmp/* "$ROOT"/root/.bash_history \
    "$ROOT"/var/lib/cloud/* "$ROOT"/var/log/journal/*
find "$ROOT/usr/share/doc" -mindepth 1 ! -name copyright ! -type d -delete
find "$ROOT/usr/share/locale" -mindepth 1 -maxdepth 1 ! -name 'locale.alias' -exec rm -rf {} +
find "$ROOT/var/log" -type f -exec truncate -s0 {} +

umount "$ROOT/proc" "$ROOT/sys"

# --- Disk image: MBR, GRUB core in the gap, one ext4 partition ---------------
RAW="$WORK/disk.raw"
PART_SECTORS=$(( DISK_SIZE_MIB * 2048 - PART_START_SECTOR ))
log "making ext4 file system"
mkfs.ext4 -q -F -t ext4 -O '^metadata_csum_seed,^orphan_file' -L rootfs -U "$ROOT_UUID" \
    -d "$ROOT" "$WORK/rootfs.img" "$(( PART_SECTORS / 8 ))" # 4 KiB blocks
truncate -s "${DISK_SIZE_MIB}M" "$RAW"
dd if="$WORK/rootfs.img" of="$RAW" bs=1M seek=1 conv=notrunc,sparse status=none
rm -f "$WORK/rootfs.img"

cat >"$WORK/early.cfg" <<EOF
search --no-floppy --fs-uuid --set=root $ROOT_UUID
set prefix=(\$root)/boot/grub
EOF
grub-mkimage -O i386-pc -o "$WORK/core.img" -c "$WORK/early.cfg" -p /boot/grub \
    biosdisk part_msdos ext2 search search_fs_uuid normal linux configfile echo test
# boot.img loads core.img from sector 1 (its default); grub-mkimage has already
# put core.img's length into the block list of its first sector. The rest of
# what grub-bios-setup does for a hard disk is written here: the partition
# table, and the jump over the BIOS boot drive check replaced by two NOPs.
python3 - "$RAW" /usr/lib/grub/i386-pc/boot.img "$WORK/core.img" "$PART_START_SECTOR" "$PART_SECTORS" <<'EOF'
import struct, sys
raw, boot_img, core_img, start, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
boot = bytearray(open(boot_img, "rb").read())
core = open(core_img, "rb").read()
assert len(boot) == 512
gap = (start - 1) * 512
if len(core) > gap:
    sys.exit(f"core.img is {len(core)} bytes, the gap only {gap}")
boot[0x66:0x68] = b"\x90\x90"  # GRUB_BOOT_MACHINE_DRIVE_CHECK
assert struct.unpack_from("<Q", boot, 0x5c)[0] == 1  # kernel sector
entry = struct.pack("<B3sB3sII", 0x80, b"\xfe\xff\xff", 0x83, b"\xfe\xff\xff", start, count)
mbr = boot[:0x1b8] + b"\x00" * 6 + entry + b"\x00" * 48 + b"\x55\xaa"
assert len(mbr) == 512
with open(raw, "r+b") as f:
    f.write(mbr)
    f.seek(512)
    f.write(core)
EOF

log "converting to compressed qcow2"
qemu-img convert -c -f raw -O qcow2 "$RAW" "$WORK/image.qcow2"
mv "$WORK/image.qcow2" "$IMAGE" # same file system: atomic
log "built $IMAGE ($(du -h "$IMAGE" | cut -f1), $(( $(date +%s) - START )) s)"
echo "$IMAGE" >&3
