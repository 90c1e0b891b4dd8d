#pragma once

#include <stddef.h>

// write_all hands n bytes to fd, going on past interruptions, partial
// writes and a full non-blocking descriptor.  A reader that has gone ends
// the process by SIGPIPE.  It returns whether all n bytes went out.
bool write_all(int fd, const char *p, size_t n);

// println writes its operands to standard output as one line: single
// blanks between them, a line feed after the last, all in one write
// request.  The operands are string literals, written without their
// terminating NUL.  It returns whether the whole line went out.
template <size_t... n>
bool println(const char (&...text)[n])
{
	constexpr size_t size = ((n - 1) + ... + 0) + (sizeof...(n) ? sizeof...(n) : 1);
	char line[size];
	size_t at = 0, i = 0;

	[[maybe_unused]] auto put = [&](const char *s, size_t len) {
		if (i++ > 0)
			line[at++] = ' ';
		for (size_t j = 0; j < len; j++)
			line[at++] = s[j];
	};
	(put(text, n - 1), ...);
	line[at++] = '\n';
	return write_all(1, line, at);
}
