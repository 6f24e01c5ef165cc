#!/usr/bin/env bash
# Checks that the release is reproducible: scripts/release.sh of the commit
# checked out, run in two folders of different paths, must give
# byte-identical archives (the libraries' and the debug information's). One
# folder is a clone of the commit (the release takes its time from the
# commit), the other a source archive of it unpacked from `git archive` (no
# git: the newest file's time, which git archive sets to the commit's), so
# both ways of dating agree too. Zig's cache (~/.cache/zig) is shared by
# both runs and by scripts/cross-build.sh: only the agent's own code is
# compiled twice. What differs is printed (diffoscope shows more, where
# installed).
#   scripts/reproducible.sh [FOLDER]    (default: build-reproducible)
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-build-reproducible}
commit=$(git rev-parse HEAD)
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
clone=$work/clone
unpacked=$work/unpacked-source-archive
git clone -q --shared --no-checkout "$PWD" "$clone"
git -C "$clone" checkout -q --detach "$commit"
mkdir -p "$unpacked"
git archive "$commit" | tar -x -C "$unpacked"

started=$SECONDS
for folder in "$clone" "$unpacked"; do
  # The caller's SOURCE_DATE_EPOCH would hide a difference in the dating.
  if ! (cd "$folder" && env -u SOURCE_DATE_EPOCH scripts/release.sh) >"$folder.log" 2>&1; then
    tail -n 30 "$folder.log" >&2
    echo "reproducible: scripts/release.sh failed in $folder (log: $folder.log)" >&2
    exit 1
  fi
done
status=0
for archive in "$clone"/dist/*.tar.gz; do
  other=$unpacked/dist/${archive##*/}
  if cmp -s "$archive" "$other"; then
    echo "reproducible: ${archive##*/} identical ($(sha256sum <"$archive" | cut -d' ' -f1))"
  else
    status=1
    echo "reproducible: ${archive##*/} differs between $clone and $unpacked" >&2
    diff <(tar -xzOf "$archive" --wildcards '*/SHA256SUMS') \
      <(tar -xzOf "$other" --wildcards '*/SHA256SUMS') >&2 || true
    if command -v diffoscope >/dev/null; then
      diffoscope "$archive" "$other" >&2 || true
    fi
  fi
done
if ! cmp -s "$clone/dist/SHA256SUMS" "$unpacked/dist/SHA256SUMS"; then
  status=1
fi
echo "reproducible: two releases built in $((SECONDS - started)) s"
exit "$status"
