/* The stand-in bootloader: the 8 KB below an application built with IMPACT_BOOTLOADER_SIZE=0x2000. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0, LENGTH = 0x2000
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 16K
}
ENTRY(bootloader_reset)

PM         = 0x40000000;
MCLK       = 0x40000400;
OSCCTRL    = 0x40000C00;
OSC32KCTRL = 0x40001000;
GCLK       = 0x40001800;
WDT        = 0x40001C00;
NVMCTRL    = 0x41004000;
SYSTICK    = 0xE000E010;
NVIC       = 0xE000E100;
SCB        = 0xE000ED00;

SECTIONS
{
  .text : { KEEP(*(.vectors)) *(.text .text.* .rodata .rodata.*) } > FLASH
  /DISCARD/ : { *(.data .data.* .bss .bss.* .ARM.exidx*) }
}
