/* Links a fixture VI's code resource as one flat block starting at 0: the
   resource is position-independent apart from the words its relocation block
   lists, which hold offsets from the block start until the engine relocates them. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(qx_code_block)
SECTIONS
{
  . = 0;
  .text : { *(.text) *(.data) *(.rodata) }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) *(.bss) }
}
