#!/usr/bin/python3
"""Writes the seeds of fuzz/corpus/elf_debuglink/: small 64-bit little-endian ELF files laid out
byte by byte (header, section names, a .gnu_debuglink section, section headers)."""
import os
import struct
import sys

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "elf_debuglink")


def elf(link=b"libfix.debug\0", extended=False):
    names = b"\0.shstrtab\0.gnu_debuglink\0"
    body = bytearray(b"\0" * 64)
    names_at = len(body)
    body += names
    while len(body) % 4:
        body += b"\0"
    link_at = len(body)
    body += link + b"\0" * (-len(link) % 4) + struct.pack("<I", 0x12345678)
    link_size = len(body) - link_at
    while len(body) % 8:
        body += b"\0"
    shoff = len(body)
    sections = [
        struct.pack("<IIQQQQIIQQ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
        struct.pack("<IIQQQQIIQQ", 1, 3, 0, 0, names_at, len(names), 0, 0, 1, 0),
        struct.pack("<IIQQQQIIQQ", 11, 1, 0, 0, link_at, link_size, 0, 0, 4, 0),
    ]
    shnum, shstrndx = 3, 1
    if extended:
        # The counts live in section 0: sh_size holds the number, sh_link the names' index.
        sections[0] = struct.pack("<IIQQQQIIQQ", 0, 0, 0, 0, 0, 3, 1, 0, 0, 0)
        shnum, shstrndx = 0, 0xFFFF
    for s in sections:
        body += s
    header = b"\x7fELF" + bytes([2, 1, 1, 0]) + b"\0" * 8
    header += struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, 0, shoff, 0, 64, 0, 0, 64, shnum, shstrndx)
    body[0:64] = header
    return bytes(body)


def main():
    os.makedirs(here, exist_ok=True)
    seeds = {
        "debuglink": elf(),
        "extended_numbering": elf(extended=True),
        "unterminated_link": elf(link=b"x" * 300),
        "cut_in_section_headers": elf()[:-70],
        "not_elf": b"#!/bin/sh\necho not an ELF file\n" + b"\0" * 40,
    }
    for name, data in seeds.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    sys.exit(main())
