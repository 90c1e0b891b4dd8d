# The floor: what any program pays to be started, write its line and
# exit.  No libc, no start-up code, two system calls.

	.text
	.globl	_start
_start:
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

	.section .note.GNU-stack, "", @progbits
