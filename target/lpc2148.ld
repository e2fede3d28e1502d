/* LPC2148 image: flash above the 64 KiB boot code, the 32 KiB local SRAM.
   RAM from its start upward: initialised data, zero-initialised data, the 3 KiB stack area
   (startup.S), then the heap from `end` (= Top_Stack) to __ram_end__. */

ENTRY(Reset_Handler)

MEMORY
{
  flash (rx)  : ORIGIN = 0x00010000, LENGTH = 448K
  ram   (rwx) : ORIGIN = 0x40000000, LENGTH = 32K
}

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))                 /* must be first: the boot code jumps to 0x10000 */
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
    __ctors_start__ = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    KEEP(*(SORT(.ctors.*)))
    KEEP(*(.ctors))
    __ctors_end__ = .;
    . = ALIGN(4);
  } > flash

  /* Unwind tables that libgcc may bring along; the firmware uses no exceptions. */
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > flash

  . = ALIGN(4);
  _etext = .;

  .data : AT(_etext)
  {
    _data = .;
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
    _edata = .;
  } > ram

  .bss (NOLOAD) :
  {
    __bss_start__ = .;
    *(.bss .bss.* .gnu.linkonce.b.* COMMON)
    . = ALIGN(8);
    __bss_end__ = .;
  } > ram

  .stack (NOLOAD) :
  {
    KEEP(*(.stack))
    Top_Stack = .;
  } > ram

  end = Top_Stack;
  _end = end;
  __ram_end__ = ORIGIN(ram) + LENGTH(ram);

  ASSERT(SIZEOF(.stack) == 3K, "the stack area must be 3 KiB")
  ASSERT(end <= __ram_end__, "data, bss and stacks do not fit in RAM")
  ASSERT(ADDR(.text) == 0x10000, "the vector table must sit at 0x10000")

  .comment 0 : { *(.comment) }
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}
