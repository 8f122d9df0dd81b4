#!/usr/bin/env bash
# Two builds of ryx-batch on the 128 x 128 x 60 phantom (.nii and .nii.gz input): every maps output (with
# and without a mask) and the tracks of the benchmark's two seed spheres at 1, 3 and 8 threads, compared
# byte for byte. For speed work that must not change a bit. Exit 0 when every file is the same.
#   bench/same_outputs.sh OLD_RYX_BATCH NEW_RYX_BATCH
set -euo pipefail
if [ $# -ne 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
  echo "usage: $0 OLD_RYX_BATCH NEW_RYX_BATCH" >&2
  exit 2
fi
old=$1
new=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$new" phantom "$work/dwi.nii" --size 128 128 60 >/dev/null
"$new" phantom "$work/gz.nii.gz" --size 128 128 60 >/dev/null
# The mask: the b=0 volume's inside, from the maps themselves (s0 > 0 where the head is).
"$new" maps "$work/dwi.nii" "$work/mk" --no-gzip --quiet >/dev/null
mask="$work/mk_s0.nii"

differ=0
compared=0
check() { # A B
  compared=$((compared + 1))
  if ! cmp -s "$1" "$2"; then
    echo "differs: $(basename "$1")"
    differ=1
  fi
}
for tool in old new; do
  mkdir -p "$work/$tool"
done
for input in dwi.nii gz.nii.gz; do
  for t in 1 3 8; do
    for tool in old new; do
      bin=${!tool}
      "$bin" maps "$work/$input" "$work/$tool/m_${input%%.*}_$t" --threads "$t" --quiet >/dev/null
      "$bin" maps "$work/$input" "$work/$tool/k_${input%%.*}_$t" --mask "$mask" --threads "$t" --quiet >/dev/null
      "$bin" track "$work/$input" --out "$work/$tool/t_${input%%.*}_$t.tck" --seed-sphere 46.08,51.20,29.50,2.52 \
        --seed-sphere 63.00,102.39,29.50,2.52 --seeds 20000 --step 0.7 --fa-min 0.18 --max-length 222.6 \
        --threads "$t" --quiet >/dev/null
    done
  done
done
for f in "$work"/old/*; do
  check "$f" "$work/new/$(basename "$f")"
done
[ "$(ls "$work/old" | wc -l)" = "$(ls "$work/new" | wc -l)" ] || { echo "the builds wrote different files"; differ=1; }
echo "$compared files compared"
[ $differ = 0 ] && echo "all the same"
exit $differ
