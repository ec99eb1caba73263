#!/usr/bin/env python3
"""Writes the seeds of corpus/qaf_sequence/: call sequences of three bytes a call (the call, its
location and bytes, and a failure armed when the third byte's high bit is set), drawn from
fixed random seeds. seqNN are plain draws; foundNNN are draws that failed on earlier code (a
failed commit, a failed delete, a failed write's leftover stream, a deleted storage written
again). Usage: make_qaf_sequence_seeds.py DIR"""
import os
import random
import sys


def draw(seed, failing):
    r = random.Random(seed)
    out = bytearray()
    for _ in range(r.randint(8, 24)):
        out += bytes([r.randrange(256), r.randrange(256),
                      r.randrange(256) if r.random() < failing else r.randrange(128)])
    return bytes(out)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {'seq%02d' % i: draw(1000 + i, 0.4) for i in range(12)}
    for i in (192, 349, 370, 383):
        seeds['found%03d' % i] = draw(5000 + i, 0.5)
    for name, data in seeds.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)


main()
