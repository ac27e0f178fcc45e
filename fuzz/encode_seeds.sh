#!/usr/bin/env bash
# Writes the binary seed corpora from their text-format sources:
# fuzz/seeds/<target>/<name>.txtpb -> fuzz/corpus/<target>/<name>.pb, each
# encoded as the message named on the source's first line ("# ostrel.v0.X: ...").
set -euo pipefail
cd "$(dirname "$0")/.."
for src in fuzz/seeds/*/*.txtpb; do
  target=$(basename "$(dirname "$src")")
  type=$(head -1 "$src" | sed -n 's/^# \(ostrel\.v0\.[A-Za-z]*\):.*/\1/p')
  [ -n "$type" ] || { echo "$src: first line must name the message type" >&2; exit 1; }
  mkdir -p "fuzz/corpus/$target"
  protoc -Iproto --encode="$type" proto/ostrel/v0/*.proto < "$src" > "fuzz/corpus/$target/$(basename "$src" .txtpb).pb"
done
