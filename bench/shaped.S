# A floor shaped like a static musl program: code on two pages, which
# start-up touches both; a writable segment that start-up writes to; and
# the two calls with which musl sets up its thread.  NO_DATA leaves the
# writable segment .bss alone, with no part in the file.

	.text
	.globl	_start
_start:
#ifndef NO_DATA
	movq	%rsp, data(%rip)
#endif
	movq	%rsp, bss(%rip)
	mov	$158, %eax		# arch_prctl(ARCH_SET_FS, tcb)
	mov	$0x1002, %edi
	lea	tcb(%rip), %rsi
	syscall
	mov	$218, %eax		# set_tid_address(&tid)
	lea	tid(%rip), %rdi
	syscall
	jmp	second_page

	.skip	4096, 0xcc
second_page:
	mov	$1, %eax		# write(1, line, 7)
	mov	$1, %edi
	lea	line(%rip), %rsi
	mov	$7, %edx
	syscall
	mov	$231, %eax		# exit_group(0)
	xor	%edi, %edi
	syscall

	.section .rodata
line:	.ascii	"coucou\n"

#ifndef NO_DATA
	.data
	.p2align 3
data:	.quad	1
#endif

	.bss
	.p2align 5
bss:	.zero	0x200
tcb:	.zero	0x70
tid:	.zero	8

	.section .note.GNU-stack, "", @progbits
