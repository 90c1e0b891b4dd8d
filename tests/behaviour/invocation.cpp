#include "child.h"

namespace {

// Where another platform's qemu runs under this host's (qemu_under_qemu),
// it may not start the program at all (a 32-bit one cannot reserve its
// address space): then every row skips, saying what it said.  Asked once
// for the driver, here, as each test starts (a skip in a global set-up
// would count the tests as passed).
struct platform_runs : testing::EmptyTestEventListener {
	void OnTestStart(const testing::TestInfo &) override
	{
		static const std::string cannot = [] {
			if (!qemu_under_qemu())
				return std::string();
			result r = run(spawn{}, 30);
			if (r.out == line && ended(r) == "exit 0")
				return std::string();
			return ended(r) + (r.err.empty() ? "" : ": " + r.err);
		}();
		if (!cannot.empty())
			GTEST_SKIP() << "under qemu-user, the platform's qemu-user cannot run the program: " << cannot;
	}
};
const bool platform_check = [] {
	testing::UnitTest::GetInstance()->listeners().Append(new platform_runs);
	return true;
}();

// --- Whatever the command line and environment, the same line. ---

struct invocation {
	const char *name;
	std::function<void(spawn &)> arrange;
	const char *not_under_qemu = nullptr; // why, where qemu cannot show it
};

class command_line : public testing::TestWithParam<invocation> {};

TEST_P(command_line, line_and_exit_0)
{
	if (GetParam().not_under_qemu)
		SKIP_UNDER_EMULATOR(GetParam().not_under_qemu);
	spawn s;
	GetParam().arrange(s);
	result r = run(s);
	EXPECT_EQ(r.out, line);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "exit 0");
}

const invocation invocations[] = {
	{"no_arguments", [](spawn &) {}},
	{"flags", [](spawn &s) { s.argv = {"coucou", "--help", "--version", "-n", "-e", "--", "-"}; }},
	{"format_like_text",
	 [](spawn &s) { s.argv = {"coucou", "%s%n%x", "\\n\\c", "a\nb", "\xff\xfe", ""}; }},
	{"thousands_of_arguments",
	 [](spawn &s) {
		 for (int i = 0; i < 5000; i++)
			 s.argv.push_back("argument" + std::to_string(i));
	 }},
	{"one_100kB_argument", [](spawn &s) { s.argv.push_back(std::string(100000, 'x')); }},
	{"no_argv_at_all", [](spawn &s) { s.argv.clear(); }, "qemu cannot be started without argv"},
	{"empty_environment", [](spawn &s) { s.env.clear(); }},
	{"huge_environment",
	 [](spawn &s) {
		 for (int i = 0; i < 2000; i++)
			 s.env.push_back("V" + std::to_string(i) + "=" + std::string(500, 'v'));
	 }},
	{"locale_preload_vars",
	 [](spawn &s) {
		 s.env = {"POSIXLY_CORRECT=1", "LANG=fr_FR.UTF-8", "LC_ALL=tr_TR.UTF-8",
			  "LD_PRELOAD=/nonexistent.so", "TERM=dumb", "COLUMNS=1"};
	 }},
};

INSTANTIATE_TEST_SUITE_P(any, command_line, testing::ValuesIn(invocations), name_of<invocation>);

// --- Small limits: the program needs little memory and little stack. ---

struct limits {
	const char *name;
	long address_space, stack;
};

class tight : public testing::TestWithParam<limits> {};

TEST_P(tight, line_and_exit_0)
{
	SKIP_UNDER_EMULATOR("limits this tight stop qemu itself");
	limits l = GetParam();
	// The kernel grows the stack a page at a time, within the limit: under
	// two pages it cannot grow at all, and whichever program's first frame
	// crosses a page boundary (where the stack starts is random) dies.
	long page = sysconf(_SC_PAGESIZE);
	if (l.stack && l.stack < 2 * page)
		GTEST_SKIP() << "a stack limit under two pages (of " << page / 1024
			     << " KiB here) would stop any program, by chance";
	spawn s;
	s.setup = [l] {
		rlimit as = {rlim_t(l.address_space), rlim_t(l.address_space)};
		rlimit stack = {rlim_t(l.stack), rlim_t(l.stack)};
		if (l.address_space)
			setrlimit(RLIMIT_AS, &as);
		if (l.stack)
			setrlimit(RLIMIT_STACK, &stack);
	};
	result r = run(s);
	EXPECT_EQ(r.out, line);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "exit 0");
}

const limits tight_limits[] = {
	{"address_space_512KiB", 512 << 10, 0},
	{"stack_16KiB", 0, 16 << 10},
	{"both", 512 << 10, 16 << 10},
};

INSTANTIATE_TEST_SUITE_P(limits, tight, testing::ValuesIn(tight_limits), name_of<limits>);

// --- Standard input is never read. ---

TEST(stdin_, closed_makes_no_difference)
{
	spawn s;
	s.in = closed;
	result r = run(s);
	EXPECT_EQ(r.out, line);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "exit 0");
}

TEST(stdin_, a_pipe_holding_data_is_left_unread)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	ASSERT_EQ(write(p[1], "data\n", 5), 5);
	spawn s;
	s.in = p[0];
	result r = run(s);
	EXPECT_EQ(r.out, line);
	EXPECT_EQ(ended(r), "exit 0");
	close(p[1]);
	char buf[16];
	EXPECT_EQ(read(p[0], buf, sizeof buf), 5);
	close(p[0]);
}

} // namespace
