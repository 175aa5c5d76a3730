#!/usr/bin/env python3
"""Holds the linker scripts to the chip's table (board/include/board/chip_map.h): every
register block symbol a script defines sits at the table's address, and the scripts' memory
regions lie inside the table's flash, RWW section and RAM.

  scripts/check-chip-map.py [REPO]      exit status 1 and one line per disagreement
"""
import os
import re
import sys

REPO = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), ".."))
TABLE = os.path.join(REPO, "board/include/board/chip_map.h")
SCRIPTS = ["board/saml21/impacto.ld.in", "board/saml21/handover_bootloader.ld"]


def number(text, app_origin=0):
    """A linker expression of numbers, K suffixes, +, - and * (the scripts use no more)."""
    text = text.replace("@IMPACT_APP_ORIGIN@", str(app_origin))
    text = re.sub(r"\b(\d+)K\b", r"(\1 * 1024)", text)
    if not re.fullmatch(r"[0-9A-Fa-fx+\-*() ]+", text.strip()):
        raise ValueError(f"not a number: {text}")
    return eval(text, {"__builtins__": {}})  # digits and operators only, checked above


def table():
    src = open(TABLE).read()
    blocks = {name.upper(): int(base, 16) for name, base in
              re.findall(r'\{"(\w+)",\s*(0x[0-9A-Fa-f]+),', src)}
    regions = {name: (int(base, 16), number(size)) for name, base, size in
               re.findall(r"constexpr Region k(\w+)\{(0x[0-9A-Fa-f]+),\s*([^}]+)\}", src)}
    return blocks, regions


def check(path, blocks, regions, app_origins):
    errors = []
    text = re.sub(r"/\*.*?\*/", "", open(os.path.join(REPO, path)).read(), flags=re.S)
    for name, address in re.findall(r"^\s*(\w+)\s*=\s*(0x[0-9A-Fa-f]+)\s*;", text, flags=re.M):
        if name not in blocks:
            errors.append(f"{path}: {name} is no block of the chip's table")
        elif int(address, 16) != blocks[name]:
            errors.append(f"{path}: {name} = {address}, the table has {blocks[name]:#010x}")
    memory = re.search(r"MEMORY\s*\{(.*?)\}", text, flags=re.S).group(1)
    for origin in app_origins:
        for name, o, length in re.findall(
                r"(\w+)\s*\([rwx]*\)\s*:\s*ORIGIN\s*=\s*([^,]+),\s*LENGTH\s*=\s*(.+)", memory):
            start = number(o, origin)
            end = start + number(length, origin)
            inside = [r for r, (base, size) in regions.items()
                      if r in ("Flash", "Rww", "Ram") and base <= start and end <= base + size]
            if not inside:
                errors.append(f"{path}: region {name} ({start:#x}..{end:#x}) is not inside the "
                              f"chip's flash, RWW section or RAM")
    return errors


def main():
    blocks, regions = table()
    if not blocks or not {"Flash", "Rww", "Ram"} <= regions.keys():
        print(f"{TABLE}: the table was not found")
        return 1
    errors = []
    for path in SCRIPTS:
        # The application may start above a bootloader of up to 64 KB.
        origins = [0, 0x2000, 0x10000] if path.endswith(".in") else [0]
        errors += check(path, blocks, regions, origins)
    errors = list(dict.fromkeys(errors))  # once each, whatever the application's origin
    for e in errors:
        print(e)
    if not errors:
        print(f"{len(SCRIPTS)} linker scripts agree with the chip's table ({len(blocks)} blocks)")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
