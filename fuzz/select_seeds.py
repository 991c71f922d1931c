#!/usr/bin/env python3
"""Picks a few inputs of a working corpus to add to a target's seeds.

  fuzz_x -set_cover_merge=1 -use_counters=0 -merge_control_file=CTL EMPTY SEEDS WORK
  fuzz/select_seeds.py CTL SEEDS OUT [LIMIT]

Reads the per-input feature lists of the control file (with
-set_cover_merge each input lists all its features, with -use_counters=0
those are plain code edges), keeps every seed, and adds greedily the input
that brings most features not yet reached, the smaller of equals first, until
nothing more is gained or the seeds and additions number LIMIT (50). Copies
the added inputs into OUT.
"""
import os
import shutil
import sys


def main(ctl, seeddir, outdir, limit=50):
    lines = open(ctl).read().split("\n")
    count = int(lines[0])
    files = lines[2:2 + count]
    features = {}
    for line in lines[2 + count:]:
        parts = line.split()
        if parts and parts[0] == "FT":
            features[int(parts[1])] = set(map(int, parts[2:]))
    seeddir = os.path.normpath(seeddir)
    seednames = set(os.listdir(seeddir))
    seeds = {i for i, f in enumerate(files) if os.path.dirname(os.path.normpath(f)) == seeddir}
    reached = set().union(*(features.get(i, set()) for i in seeds))
    everything = set().union(*features.values())
    # A copy of a seed under its own name brings nothing new.
    candidates = {i: f for i, f in features.items()
                  if i not in seeds and os.path.basename(files[i]) not in seednames}
    chosen = []
    while len(seednames) + len(chosen) < limit and candidates:
        best = max(candidates, key=lambda i: (len(candidates[i] - reached),
                                              -os.path.getsize(files[i])))
        if not candidates[best] - reached:
            break
        reached |= candidates.pop(best)
        chosen.append(best)
    os.makedirs(outdir, exist_ok=True)
    for i in chosen:
        shutil.copy(files[i], os.path.join(outdir, os.path.basename(files[i])))
    print(f"seeds {len(seednames)}, added {len(chosen)}, features {len(reached)}/{len(everything)}")


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3], *(int(a) for a in sys.argv[4:]))
