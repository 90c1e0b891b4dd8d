/*
 * The program's layout.  The default one gives the writable segment a
 * part in the file (the init and fini arrays, the GOT, musl's
 * __default_stacksize and crtbegin's __dso_handle), so the kernel maps a
 * copy-on-write page of the file for it.  A static program writes none
 * of those at run time, but for __default_stacksize, which musl writes
 * only when asked for a larger default stack: the asserts at the end
 * refuse that, and the two other things that would write them.  So they
 * go with the code, and the writable segment is .bss alone.
 *
 * That segment starts on a page of its own.  Were it to start at the
 * page offset where the code ends, a kernel before 6.7 would still map
 * that much of the file's page and copy it; from a page boundary, every
 * kernel maps a fresh anonymous page.
 *
 * Whatever else brings initialised data still gets a writable .data, in
 * the file.
 */
ENTRY(_start)

PHDRS
{
	text PT_LOAD FILEHDR PHDRS FLAGS(5);	/* R E */
	data PT_LOAD FLAGS(6);			/* RW */
	stack PT_GNU_STACK FLAGS(6);
}

SECTIONS
{
	. = 0x400000 + SIZEOF_HEADERS;
	.init : { KEEP(*(SORT_NONE(.init))) } :text
	.text : {
		*(.text.unlikely .text.*_unlikely .text.unlikely.*)
		*(.text.exit .text.exit.*)
		*(.text.startup .text.startup.*)
		*(.text.hot .text.hot.*)
		*(.text .stub .text.*)
	}
	.fini : { KEEP(*(SORT_NONE(.fini))) }
	.rodata : { *(.rodata .rodata.*) }
	.eh_frame : { KEEP(*(.eh_frame)) }

	/* Read-only from here to .bss. */
	.init_array : {
		PROVIDE_HIDDEN(__init_array_start = .);
		KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
		KEEP(*(.init_array))
		PROVIDE_HIDDEN(__init_array_end = .);
	}
	.fini_array : {
		PROVIDE_HIDDEN(__fini_array_start = .);
		KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*)))
		KEEP(*(.fini_array))
		PROVIDE_HIDDEN(__fini_array_end = .);
	}
	/* MIPS reaches its GOT from _gp, at most 32 KiB either side. */
	HIDDEN(_gp = ALIGN(16) + 0x7ff0);
	.got : { *(.got) *(.igot) *(.toc) }	/* .toc: POWER's GOT */
	.got.plt : { *(.got.plt) *(.igot.plt) }
	.data.never_written : {
		*crtbegin*.o(.data.rel.local .sdata)	/* .sdata on MIPS */
		*(.data.__default_stacksize)
	}
	.rela.dyn : { *(.rela.*) *(.rel.*) }	/* .rel.*: 32-bit platforms */
	.tdata : { *(.tdata .tdata.*) }
	.tbss : { *(.tbss .tbss.*) }

	. = ALIGN(CONSTANT(MAXPAGESIZE));
	.data : { *(.data .data.*) } :data
	.bss : { *(.bss .bss.*) *(COMMON) }
}

/* Relocations applied at start-up would write the GOT. */
ASSERT(SIZEOF(.rela.dyn) == 0, "coucou.ld: run-time relocations would write the read-only GOT")
/* musl writes __default_stacksize for a larger stack. */
ASSERT(!DEFINED(pthread_setattr_default_np),
	"coucou.ld: pthread_setattr_default_np writes __default_stacksize, kept read-only")
/* Thread-local data needs a PT_TLS header that this layout does not make. */
ASSERT(SIZEOF(.tdata) + SIZEOF(.tbss) == 0, "coucou.ld: thread-local data is not supported")
