#!/usr/bin/env bash
# Proves that scripts/check-image.sh catches the faults it is there for: each case damages a
# copy of the built image and expects the matching check to fail; the undamaged copy passes.
# Usage: check_image_faults.sh BUILD_DIR
set -euo pipefail
dir=$1
checker="$(dirname "$0")/../../scripts/check-image.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sym() { arm-none-eabi-nm "$dir/impacto.elf" | awk -v n="$2" '$3 == n { print $1 }'; }
area_off=$(( 0x$(arm-none-eabi-objdump -h "$dir/impacto.elf" |
  awk '$2 == ".eeprom_area" { print $5 }') - 0x$(sym x __vectors) ))
default_handler=$(( 0x$(sym x Default_Handler) | 1 ))

# Overwrites 4 little-endian bytes at a .bin offset.
poke32() {
  python3 -c 'import struct,sys; f=open(sys.argv[1],"r+b"); f.seek(int(sys.argv[2]));
f.write(struct.pack("<I", int(sys.argv[3])))' "$1" "$2" "$3"
}

# Moves a section's address in the ELF section headers (objcopy refuses on a linked image).
shift_section() {
  python3 - "$1" "$2" "$3" <<'PY'
import struct, sys
path, wanted, delta = sys.argv[1], sys.argv[2], int(sys.argv[3])
d = bytearray(open(path, "rb").read())
shoff, = struct.unpack_from("<I", d, 0x20)
shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x2E)
strtab, = struct.unpack_from("<I", d, shoff + shstrndx * shentsize + 16)
for i in range(shnum):
    o = shoff + i * shentsize
    name, = struct.unpack_from("<I", d, o)
    if d[strtab + name:d.index(0, strtab + name)].decode() == wanted:
        addr, = struct.unpack_from("<I", d, o + 12)
        struct.pack_into("<I", d, o + 12, addr + delta)
open(path, "wb").write(d)
PY
}

# name | damage (run in the copy's directory) | text the failing check prints
cases=(
  "even reset vector|poke32 impacto.bin 4 \$(( \$(od -An -tu4 -j4 -N4 impacto.bin) & ~1 ))|reset vector"
  "stack pointer off the top of RAM|poke32 impacto.bin 0 $((0x20003000))|first vector"
  "TC0 line left on the default handler|poke32 impacto.bin $(( (16 + 17) * 4 )) $default_handler|line 17"
  "watchdog line left on the default handler|poke32 impacto.bin $(( (16 + 1) * 4 )) $default_handler|line 1"
  "storage area not blank|poke32 impacto.bin $area_off 1|all 0x00"
  "heap linked in|arm-none-eabi-objcopy --add-symbol malloc=.text:0,global,function impacto.elf|no malloc"
  "storage area off its row|shift_section impacto.elf .eeprom_area 16|storage area at a"
  "copy's area off its row|shift_section impacto.elf .eeprom_copy 16|copy's area at a"
  "copy's area past the RWW section|shift_section impacto.elf .eeprom_copy 4096|inside the RWW section"
)

failed=0
fresh() { rm -rf "$work/img"; mkdir "$work/img"; cp "$dir/impacto.elf" "$dir/impacto.bin" "$work/img/"; }

fresh
if "$checker" "$work/img" >"$work/out" 2>&1; then
  echo "ok:   the undamaged image passes"
else
  echo "FAIL: the undamaged image does not pass"; cat "$work/out"; failed=1
fi

for c in "${cases[@]}"; do
  IFS='|' read -r name damage expect <<<"$c"
  fresh
  if ! (cd "$work/img" && eval "$damage") >"$work/out" 2>&1; then
    echo "FAIL: $name: could not damage the image"; cat "$work/out"; failed=1; continue
  fi
  if "$checker" "$work/img" >"$work/out" 2>&1; then
    echo "FAIL: $name: the checker passed"; failed=1
  elif grep -q "^FAIL: .*$expect" "$work/out"; then
    echo "ok:   $name: caught"
  else
    echo "FAIL: $name: failed, but not on '$expect'"; cat "$work/out"; failed=1
  fi
done
exit $failed
