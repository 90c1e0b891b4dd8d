// The output layer on its own: how operands become one line.

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "println.h"

namespace {

// What a call writes to standard output, caught in a pipe.
std::string printed(const std::function<bool()> &call)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) < 0)
		return "pipe failed";
	int saved = dup(1);
	dup2(p[1], 1);
	// The call ends before anything is read, so its output must fit in the pipe's buffer, or its
	// write would block for ever.
	bool ok = call();
	dup2(saved, 1);
	close(saved);
	// With descriptor 1 restored above, this is the last write end; left open, it would keep the
	// read loop from ever seeing end of file.
	close(p[1]);
	std::string got;
	char buf[256];
	for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
		got.append(buf, n);
	close(p[0]);
	// The prefix makes a false return fail the comparison even when the right bytes came out.
	return ok ? got : "failed after: " + got;
}

struct composition {
	const char *name;
	std::function<bool()> call;
	std::string line;
};

const composition compositions[] = {
	{"one operand", [] { return println("coucou"); }, "coucou\n"},
	{"single blanks between operands", [] { return println("a", "bc", "d"); }, "a bc d\n"},
	{"no operand, an empty line", [] { return println(); }, "\n"},
	{"empty operands keep their blanks", [] { return println("", ""); }, " \n"},
	{"text unchanged, no escapes", [] { return println("%s\\n", "\t\"x\""); },
	 "%s\\n \t\"x\"\n"},
	{"an operand ends at its first NUL, not at the end of its array",
	 [] {
		 char b[16] = "hi";
		 // Starting at 3 keeps the NUL at b[2]: after it come thirteen X, which show up in the
		 // output if the operand is read to its array's end.
		 for (size_t i = 3; i < sizeof b; i++)
			 b[i] = 'X';
		 return println(b, "a\0b");
	 },
	 "hi a\n"},
	{"an array without a NUL ends where the array does",
	 [] {
		 const char b[2] = {'h', 'i'};
		 return println(b, "!");
	 },
	 "hi !\n"},
};

TEST(println, composes_the_line)
{
	for (const composition &c : compositions) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(printed(c.call), c.line);
	}
}

} // namespace
