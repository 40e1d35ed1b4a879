#!/usr/bin/env bash
# Builds a tree of FILES small files (default 100000) and times the scan's two
# walks against find | xargs -P4 xxhsum on the same, warm, tree.
#   bench/scan_vs_xxhsum.sh BUILD_DIR [FILES]
set -euo pipefail
build=${1:?build directory with HALVO_BUILD_BENCH=ON}
files=${2:-100000}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
python3 - "$tree" "$files" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
random.seed(1)
for i in range(n):
    d = os.path.join(root, f"d{i % 100:02d}", f"e{i % 7}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i}"), "wb") as f:
        f.write(os.urandom(random.randint(0, 8192)))
PY
"$build/bench/scan_hashes" "$tree" 4 >/dev/null  # warm the cache
time "$build/bench/scan_hashes" "$tree" 4
time (find "$tree" -type f -print0 | xargs -0 -P4 xxhsum -H1 >/dev/null)
