#pragma once

#include <stddef.h>

// write_all hands n bytes to fd, going on past interruptions, partial
// writes and a full non-blocking descriptor.  A reader that has gone ends
// the process by SIGPIPE.  It returns whether all n bytes went out.
[[nodiscard]] bool write_all(int fd, const char *p, size_t n);

// println writes its operands to standard output as one line: single
// blanks between them, a line feed after the last, all in one write
// request.  An operand is a character array, usually a string literal,
// and ends at its first NUL or at the end of the array.  It returns
// whether the whole line went out.
template <size_t... n>
[[nodiscard]] bool println(const char (&...text)[n])
{
	char line[(n + ... + 0) + sizeof...(n) + 1];
	size_t at = 0, i = 0;

	[[maybe_unused]] auto put = [&](const char *s, size_t size) {
		if (i++ > 0)
			line[at++] = ' ';
		for (size_t j = 0; j < size && s[j] != '\0'; j++)
			line[at++] = s[j];
	};
	(put(text, n), ...);
	line[at++] = '\n';
	return write_all(1, line, at);
}
