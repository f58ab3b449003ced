#!/bin/bash
# Wall time of `kestrow create` with the base image cached, against running the same qemu-img and
# genisoimage commands directly over documents written by the shell, alternating the two in each
# repetition; and kestrow's peak resident memory. Runs in private mount and network namespaces
# over a scratch /var/lib. Prints figures only.
# usage: bench/create.sh [path/to/kestrow] [repetitions]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "${1:-$here/build/kestrow}")
repetitions=${2:-30}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

unshare --mount --net --propagation private bash -s "$binary" "$scratch" "$repetitions" <<'INNER'
set -euo pipefail
binary=$1 scratch=$2 repetitions=$3
mkdir "$scratch/varlib" "$scratch/tmp" "$scratch/direct" "$scratch/docs" "$scratch/bin"
mount --bind "$scratch/varlib" /var/lib
export TMPDIR=$scratch/tmp LC_ALL=C
image=/var/lib/kestrow/images/debian-13.qcow2
vm=/var/lib/kestrow/vms/web
mkdir -p /var/lib/kestrow/images /var/lib/kestrow/vms
qemu-img create -q -f qcow2 "$image" 64M
key=$scratch/key.pub
key_text="ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHkP2f0hq8mJ me@laptop"
echo "$key_text" > "$key"

# Times are microseconds from EPOCHREALTIME, a bash built-in: a forked `date` would add the same
# cost to both sides and flatter the ratio.

kestrow_once() {
  rm -rf "$vm"
  local start=${EPOCHREALTIME/[.,]/} end
  "$binary" create web --os debian --pubkey-path "$key" >/dev/null
  end=${EPOCHREALTIME/[.,]/}
  echo $((end - start))
}

# The same two tool runs, with the documents written by shell built-ins into a directory made
# beforehand.
direct_once() {
  local out=$scratch/direct docs=$scratch/docs start end
  rm -f "$out"/*
  start=${EPOCHREALTIME/[.,]/}
  printf '%s\n' '#cloud-config' 'users:' '  - name: debian' '    sudo: ALL=(ALL) NOPASSWD:ALL' \
    '    shell: /bin/sh' '    ssh_authorized_keys:' "      - $key_text" '' 'ssh_pwauth: false' \
    'disable_root: true' > "$docs/user-data"
  printf 'instance-id: web\nlocal-hostname: web\n' > "$docs/meta-data"
  qemu-img create -f qcow2 -F qcow2 -b "$image" "$out/disk.qcow2" >/dev/null 2>&1
  genisoimage -output "$out/seed.iso" -volid cidata -joliet -rock "$docs/user-data" \
    "$docs/meta-data" >/dev/null 2>&1
  end=${EPOCHREALTIME/[.,]/}
  echo $((end - start))
}

# The binary's own start and exit (it prints the usage text), which the direct side never pays.
startup_once() {
  local start=${EPOCHREALTIME/[.,]/} end
  "$binary" >/dev/null || true
  end=${EPOCHREALTIME/[.,]/}
  echo $((end - start))
}

median() {
  sort -n | awk '{ v[NR] = $1 }
    END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
best() { sort -n | head -1; }
ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1e3 }'; }

kestrow_once >/dev/null  # warm the page cache for both sides
direct_once >/dev/null
for document in /user-data /meta-data; do
  cmp <(isoinfo -R -x "$document" -i "$vm/seed.iso") \
    <(isoinfo -R -x "$document" -i "$scratch/direct/seed.iso") \
    || { echo "the direct run's $document differs from kestrow's" >&2; exit 1; }
done
: > "$scratch/kestrow.us"
: > "$scratch/direct.us"
: > "$scratch/startup.us"
for _ in $(seq "$repetitions"); do
  kestrow_once >> "$scratch/kestrow.us"
  direct_once >> "$scratch/direct.us"
  startup_once >> "$scratch/startup.us"
done
k_median=$(median < "$scratch/kestrow.us") d_median=$(median < "$scratch/direct.us")
k_best=$(best < "$scratch/kestrow.us") d_best=$(best < "$scratch/direct.us")
s_median=$(median < "$scratch/startup.us")

# kestrow's own high-water mark, read from /proc while it waits for genisoimage, its last step;
# /usr/bin/time would report the largest of kestrow and its children instead.
cat > "$scratch/bin/genisoimage" <<EOF
#!/bin/sh
grep VmHWM /proc/\$PPID/status | awk '{ print \$2 }' > "$scratch/hwm"
exec /usr/bin/genisoimage "\$@"
EOF
chmod 755 "$scratch/bin/genisoimage"
rm -rf "$vm"
PATH=$scratch/bin:$PATH "$binary" create web --os debian --pubkey-path "$key" >/dev/null
tree_peak="n/a (/usr/bin/time is missing)"
if [ -x /usr/bin/time ]; then
  rm -rf "$vm"
  tree_peak=$(/usr/bin/time -f %M "$binary" create web --os debian --pubkey-path "$key" \
    2>&1 >/dev/null)" KiB"
fi

echo "repetitions: $repetitions, alternating"
echo "kestrow create:            median $(ms "$k_median") ms, best $(ms "$k_best") ms"
echo "qemu-img + genisoimage:    median $(ms "$d_median") ms, best $(ms "$d_best") ms"
awk -v k="$k_median" -v d="$d_median" 'BEGIN { printf "ratio (medians):           %.3f\n", k / d }'
awk -v k="$k_best" -v d="$d_best" 'BEGIN { printf "ratio (bests):             %.3f\n", k / d }'
echo "kestrow start-up alone:    median $(ms "$s_median") ms (usage text, no store)"
awk -v k="$k_median" -v d="$d_median" -v s="$s_median" \
  'BEGIN { printf "ratio without start-up:    %.3f\n", (k - s) / d }'
echo "kestrow peak RSS (own):    $(cat "$scratch/hwm") KiB"
echo "peak RSS with its children: $tree_peak"
INNER
