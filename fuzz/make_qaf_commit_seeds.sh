#!/bin/sh
# Writes the seeds of corpus/qaf_commit/: old part files made by `gsf createole` (Debian package
# libgsf-bin) from directory trees (quick-access folders beside the part's own storages, kinds
# that clash with the fuzz target's transacted changes, a deep tree, odd names), a cut one, an
# empty file and a plain one. gsf stamps times, so the bytes differ from run to run.
#     sh fuzz/make_qaf_commit_seeds.sh fuzz/corpus/qaf_commit
set -e
out=$(cd "$1" && pwd)
command -v gsf >/dev/null || { echo "gsf is missing: install the Debian package libgsf-bin" >&2; exit 1; }
tree=$(mktemp -d /tmp/qaf_seeds_XXXXXX)
trap 'rm -rf "$tree"' EXIT
cd "$tree"
mkdir -p a/ZR_PART a/images/drawings/s1 "a/Drawing QAF" a/DFA
printf 'part data' > a/ZR_PART/ZR_PART
printf 'GIF89a old' > a/images/gif
printf 'old preview' > a/images/preview
printf 'sheet one' > a/images/drawings/s1/preview
printf 'sheet two' > a/images/drawings/s2
printf 'annotations' > "a/Drawing QAF/Stream1"
printf 'features' > a/DFA/data
printf '<meta/>' > a/qafmetadata
gsf createole "$out/folders" a/ZR_PART a/images "a/Drawing QAF" a/DFA a/qafmetadata
head -c 3000 "$out/folders" > "$out/folders_cut"
mkdir -p b/images/gif b/qafmetadata b/ZR_PART
printf 'x' > b/images/gif/inner
printf 'y' > b/qafmetadata/m
printf 'p' > b/ZR_PART/ZR_PART
printf 'stream where a storage goes' > b/Drawing_QAF
gsf createole "$out/clashing_kinds" b/images b/qafmetadata b/ZR_PART b/Drawing_QAF
mkdir -p c/images/d1/d2/d3/d4/d5/d6/d7
printf 'deep' > c/images/d1/d2/d3/d4/d5/d6/d7/leaf
printf 'gif' > c/images/gif
gsf createole "$out/deep_tree" c/images
mkdir -p "d/images/a name with blanks" d/images/abcdefghijklmnopqrstuvwxyz01234
printf 'b' > "d/images/a name with blanks/preview"
printf 'l' > d/images/abcdefghijklmnopqrstuvwxyz01234/x
printf 'u' > "d/images/ümlaut"
gsf createole "$out/odd_names" d/images
: > "$out/empty_file"
printf 'not a compound file at all' > "$out/plain_file"
