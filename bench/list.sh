#!/bin/bash
# Wall time of `kestrow list` over a store of 10,000 VM entries, against `ls -1 -f | sort` of the
# same directory. Runs in a private mount namespace over a scratch /var/lib. Prints figures only.
# usage: bench/list.sh [path/to/kestrow] [entries] [repetitions]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "${1:-$here/build/kestrow}")
entries=${2:-10000}
repetitions=${3:-50}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

unshare --mount --propagation private bash -s "$binary" "$scratch" "$entries" "$repetitions" <<'INNER'
set -euo pipefail
binary=$1 scratch=$2 entries=$3 repetitions=$4
mount --bind "$scratch" /var/lib
mkdir -p /var/lib/kestrow/vms /var/lib/kestrow/images
cd /var/lib/kestrow/vms
seq -f 'vm%.0f' 1 "$entries" | xargs mkdir
export LC_ALL=C

# Times are microseconds from EPOCHREALTIME, a bash built-in: a forked `date` would add the same
# cost to both sides and flatter the ratio.
best() {  # best-of-N wall time in milliseconds of the command given as arguments
  local best_us=0 start end elapsed
  for _ in $(seq "$repetitions"); do
    start=${EPOCHREALTIME/[.,]/}
    "$@" >/dev/null
    end=${EPOCHREALTIME/[.,]/}
    elapsed=$((end - start))
    if [ "$best_us" -eq 0 ] || [ "$elapsed" -lt "$best_us" ]; then best_us=$elapsed; fi
  done
  awk -v us="$best_us" 'BEGIN { printf "%.2f", us / 1e3 }'
}
ls_sort() { ls -1 -f /var/lib/kestrow/vms | sort; }

cmp <("$binary" list) <(ls -1 -f /var/lib/kestrow/vms | grep -vx -e . -e .. | sort) \
  || { echo "kestrow list differs from ls | sort" >&2; exit 1; }
kestrow_ms=$(best "$binary" list)
ls_ms=$(best ls_sort)
echo "entries: $entries, best of $repetitions runs"
echo "kestrow list:        $kestrow_ms ms"
echo "ls -1 -f | sort:     $ls_ms ms"
awk -v k="$kestrow_ms" -v l="$ls_ms" 'BEGIN { printf "ratio kestrow/ls:    %.2f\n", k / l }'
INNER
