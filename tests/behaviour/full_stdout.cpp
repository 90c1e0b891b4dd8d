#include "child.h"
#include "seccomp.h"

namespace {

// --- Stdout is non-blocking and full: wait, do not spin, do not touch
// the flags of a descriptor that the parent shares. ---

// What stdout is, and how the program can wait for room on it: with
// poll; or without, when RLIMIT_NOFILE is 0 and poll on one descriptor
// is refused, or when a sandbox denies poll or stubs it: then it sleeps
// between tries, and where the sandbox also refuses or stubs the clock,
// it cannot tell a stub from a wait, and believes the sleep.  The
// terminal's reader leaving is a hang-up, which fails the write as an
// input/output error.
struct waiting {
	const char *name;
	const char *kind;  // "pipe", "socket" or "terminal"
	void (*setup)();   // in the child, before exec: what takes poll away
	const char *reader_gone;
	const char *not_under_qemu = nullptr;
};

void no_descriptor_allowed()
{
	rlimit none = {0, 0};
	setrlimit(RLIMIT_NOFILE, &none);
}

// A sandbox's stub: the call returns 0 at once, as if it had waited.
const unsigned at_once = SECCOMP_RET_ERRNO | 0;

const char *const no_descriptor = "qemu cannot open the program with no descriptor allowed";
const char *const no_filter = "the filter would hold qemu's own calls";

const waiting waits[] = {
	{"pipe_with_poll", "pipe", nullptr, "killed by SIGPIPE"},
	{"pipe_without_poll", "pipe", no_descriptor_allowed, "killed by SIGPIPE", no_descriptor},
	{"pipe_with_poll_denied", "pipe", poll_denied, "killed by SIGPIPE", no_filter},
	{"pipe_with_poll_answering_at_once", "pipe", [] { filter(polls(at_once), SECCOMP_RET_ALLOW); },
	 "killed by SIGPIPE", no_filter},
	{"pipe_with_poll_and_the_clock_answering_at_once", "pipe",
	 [] { filter(polls(at_once) + clocks(at_once), SECCOMP_RET_ALLOW); }, "killed by SIGPIPE", no_filter},
	{"pipe_with_the_clock_refused_and_poll_answering_at_once", "pipe",
	 [] { filter(clocks(refuse) + polls(at_once), SECCOMP_RET_ALLOW); }, "killed by SIGPIPE", no_filter},
	{"pipe_with_poll_the_clock_and_times_answering_at_once", "pipe",
	 [] { filter(polls(at_once) + clocks(at_once) + rules({SYS_times}, at_once), SECCOMP_RET_ALLOW); },
	 "killed by SIGPIPE", no_filter},
	{"pipe_stubbing_all_but_the_plain_run_and_a_sleep", "pipe",
	 [] { filter(plain_run(SECCOMP_RET_ALLOW) + sleeps(SECCOMP_RET_ALLOW), at_once); }, "killed by SIGPIPE",
	 no_filter},
	{"socket_with_poll", "socket", nullptr, "killed by SIGPIPE"},
	{"socket_without_poll", "socket", no_descriptor_allowed, "killed by SIGPIPE", no_descriptor},
	{"terminal_with_poll", "terminal", nullptr, "exit 1"},
	{"terminal_without_poll", "terminal", no_descriptor_allowed, "exit 1", no_descriptor},
};

// The program started on a full stdout, as its fixture's parameter says.
struct waiting_for_room : testing::Test {
	waiting how;
	int ours = -1, theirs = -1; // the reading end, and the child's stdout
	size_t filled = 0;
	child c;
	double started = 0; // on our clock

	void SetUp() override
	{
		const waiting &w = how;
		if (w.not_under_qemu)
			SKIP_UNDER_EMULATOR(w.not_under_qemu);
		int ends[2];
		if (std::string(w.kind) == "pipe")
			ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
		else if (std::string(w.kind) == "socket")
			ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
		else {
			ASSERT_EQ(openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr), 0);
			fcntl(ends[0], F_SETFD, FD_CLOEXEC);
			fcntl(ends[1], F_SETFD, FD_CLOEXEC);
		}
		ours = ends[0];
		theirs = ends[1];
		make_nonblocking(theirs);
		// A terminal moves what it holds on to its reader's side a
		// little later, which makes room again: fill it until it stays full.
		for (size_t more; (more = fill(theirs)) > 0; usleep(20000))
			filled += more;
		spawn s;
		s.out = theirs;
		if (w.setup)
			s.setup = w.setup;
		started = now();
		c = start(s);
		// Give it time to run into the full pipe and fall asleep, and
		// then long enough that a busy loop would show in its CPU time.
		until(asleep());
		usleep(200000);
	}

	void TearDown() override
	{
		if (c.pid > 0) // a test that stopped half-way
			finish(c, 0);
		for (int fd : {ours, theirs})
			if (fd >= 0)
				close(fd);
	}

	// The process's name and state letter, as /proc shows them.
	std::string state()
	{
		process p = process_of(c.pid);
		return p.name + " " + p.state;
	}

	// Waits up to 5 s for the process to be in that state.
	void until(const std::string &wanted)
	{
		double deadline = now() + 5;
		while (now() < deadline && state() != wanted)
			usleep(1000);
	}

	// That of the program in a state: the kernel keeps 15 bytes of its name.
	static std::string in_state(const char *letter)
	{
		std::string file = emulator.empty() ? program : emulator[0];
		return file.substr(file.rfind('/') + 1, 15) + " " + letter;
	}
	static std::string asleep() { return in_state("S"); }

	// Asleep, or soon: where poll is denied it wakes between sleeps.
	void expect_waiting()
	{
		std::string seen = state();
		for (double deadline = now() + 1; seen != asleep() && now() < deadline; seen = state())
			usleep(1000);
		EXPECT_EQ(seen, asleep()) << "it is not asleep waiting for room";
		int status;
		EXPECT_EQ(waitpid(c.pid, &status, WNOHANG), 0) << "it gave up instead of waiting";
		EXPECT_TRUE(fcntl(theirs, F_GETFL) & O_NONBLOCK) << "it cleared O_NONBLOCK";
	}

	void expect_idle(const result &r)
	{
		if (qemu_under_qemu())
			GTEST_SKIP() << "under qemu-user, the platform's qemu-user runs under this host's, which "
				     << "multiplies its CPU time: only a real machine shows that the wait is idle";
		EXPECT_LT(cpu_seconds(r.usage), 0.1) << "it burned CPU while it waited";
	}

	// The writes it has tried so far, as the kernel counts them: a wait
	// of a few seconds that backs off to once a second makes a dozen,
	// and each wait cut short one more.
	void expect_few_writes(int cuts)
	{
		std::string io = slurp("/proc/" + std::to_string(c.pid) + "/io");
		size_t at = io.find("syscw: ");
		ASSERT_NE(at, std::string::npos) << "no /proc/PID/io";
		EXPECT_LT(atol(io.c_str() + at + 7), 50 + cuts) << "it tried to write too often";
	}

	// Drains the reading end and expects the line after what was there.
	void expect_the_line(int cuts = 0)
	{
		expect_few_writes(cuts);
		close(theirs);
		theirs = -1;
		std::string got = drain(ours);
		result r = finish(c);
		// A terminal turns the line feed into CR LF.
		std::string shown = std::string(how.kind) == "terminal" ? "coucou\r\n" : line;
		ASSERT_EQ(got.size(), filled + shown.size());
		EXPECT_EQ(got.substr(filled), shown);
		EXPECT_EQ(ended(r), "exit 0");
		expect_idle(r);
	}
};

struct full_stdout : waiting_for_room, testing::WithParamInterface<waiting> {
	void SetUp() override
	{
		how = GetParam();
		waiting_for_room::SetUp();
	}
};

TEST_P(full_stdout, waits_until_drained)
{
	expect_waiting();
	expect_the_line();
}

TEST_P(full_stdout, reader_leaves)
{
	expect_waiting();
	close(ours);
	ours = -1;
	result r = finish(c);
	EXPECT_EQ(ended(r), GetParam().reader_gone);
	expect_idle(r);
}

// Stopped and continued, or a debugger attaching and letting go, while
// it waits: the kernel resumes the wait, which is no failure, and the
// line still goes out once there is room.
TEST_P(full_stdout, a_stop_or_a_debugger_does_not_end_the_wait)
{
	expect_waiting();
	ASSERT_EQ(kill(c.pid, SIGSTOP), 0);
	until(in_state("T"));
	EXPECT_EQ(state(), in_state("T")) << "SIGSTOP did not stop it";
	ASSERT_EQ(kill(c.pid, SIGCONT), 0);
	until(asleep());
	expect_waiting();

	if (emulated())
		GTEST_SKIP() << "under qemu-user, which has no ptrace, this driver cannot attach as a debugger; "
			     << "the stop and continue went well";
	ASSERT_EQ(ptrace(PTRACE_ATTACH, c.pid, nullptr, nullptr), 0) << strerror(errno);
	int status;
	ASSERT_EQ(waitpid(c.pid, &status, __WALL), c.pid);
	EXPECT_TRUE(WIFSTOPPED(status));
	usleep(100000);
	ASSERT_EQ(ptrace(PTRACE_DETACH, c.pid, nullptr, nullptr), 0) << strerror(errno);
	until(asleep());
	expect_waiting();
	expect_the_line();
}

// This process's cgroup in the cgroup2 hierarchy, as a directory; empty
// where none is mounted.
std::string own_cgroup()
{
	std::istringstream mounts(slurp("/proc/self/mountinfo"));
	for (std::string l; std::getline(mounts, l);) {
		std::istringstream f(l);
		std::string id, parent, device, root, point;
		f >> id >> parent >> device >> root >> point;
		if (l.find(" - cgroup2 ") == std::string::npos)
			continue;
		std::string own = slurp("/proc/self/cgroup");
		size_t at = own.find("0::");
		if (at == std::string::npos)
			return "";
		return point + own.substr(at + 3, own.find('\n', at) - at - 3);
	}
	return "";
}

bool put(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
	if (fd >= 0)
		close(fd);
	return ok;
}

// Frozen in a cgroup of its own and thawed while it waits: the kernel
// resumes the wait, and the line goes out once there is room.  The
// cgroup is made before the program starts, so that a machine that
// cannot make one skips at once.
struct frozen : full_stdout {
	std::string own, group;

	void SetUp() override
	{
		own = own_cgroup();
		if (own.empty())
			GTEST_SKIP() << "no cgroup2 hierarchy is mounted here";
		// make check's COUCOU_CHECK in the name: tools/leftovers names
		// the cgroup if it is left.
		const char *run = getenv("COUCOU_CHECK");
		std::string name = own + "/coucou-freezer." + (run ? std::string(run) + "." : "") +
			std::to_string(getpid());
		if (mkdir(name.c_str(), 0755) != 0)
			GTEST_SKIP() << "no cgroup can be made in " << own << ": " << strerror(errno);
		group = name;
		full_stdout::SetUp();
	}

	void TearDown() override
	{
		full_stdout::TearDown();
		if (!group.empty())
			rmdir(group.c_str());
	}
};

TEST_P(frozen, the_cgroup_freezer_does_not_end_the_wait)
{
	expect_waiting();
	if (!put(group + "/cgroup.procs", std::to_string(c.pid)))
		GTEST_SKIP() << "it cannot be moved into a cgroup of its own: " << strerror(errno);
	ASSERT_TRUE(put(group + "/cgroup.freeze", "1")) << "cgroup.freeze: " << strerror(errno);
	bool is_frozen = false;
	for (double deadline = now() + 5; !is_frozen && now() < deadline; usleep(1000))
		is_frozen = slurp(group + "/cgroup.events").find("frozen 1") != std::string::npos;
	EXPECT_TRUE(is_frozen) << "the freezer did not freeze it";
	usleep(100000);
	put(group + "/cgroup.freeze", "0");
	put(own + "/cgroup.procs", std::to_string(c.pid));
	expect_waiting();
	expect_the_line();
}

INSTANTIATE_TEST_SUITE_P(stdout, frozen, testing::ValuesIn(waits), name_of<waiting>);

#if defined(__x86_64__) || defined(__i386__)
#ifdef __x86_64__
#define RETURN_VALUE rax
#else
#define RETURN_VALUE eax
#endif
// What a checkpoint and restore does to a process asleep in a call that
// the kernel would resume: seized and stopped, it is let go with EINTR
// for the call's answer.  Says whether the process was in such a call.
bool cut_short(pid_t pid)
{
	const long restart = -516; // ERESTART_RESTARTBLOCK: the kernel resumes the call
	if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0 ||
	    ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0)
		return false;
	siginfo_t info = {};
	// An exit is left to finish(), which reaps it.
	if (waitid(P_PID, pid, &info, WEXITED | WSTOPPED | WNOWAIT | __WALL) != 0 ||
	    info.si_code != CLD_TRAPPED)
		return false;
	user_regs_struct r;
	bool cut = ptrace(PTRACE_GETREGS, pid, nullptr, &r) == 0 && long(r.RETURN_VALUE) == restart;
	if (cut) {
		r.RETURN_VALUE = -EINTR;
		cut = ptrace(PTRACE_SETREGS, pid, nullptr, &r) == 0;
	}
	ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
	return cut;
}
#endif

// Checkpointed while it waits, and restored: the wait it was in comes
// back cut short, which loses nothing; the line goes out once there is
// room.
struct restored : full_stdout {
	void SetUp() override
	{
		SKIP_UNDER_EMULATOR("a tracer would stop qemu, not the program");
#if defined(__x86_64__) || defined(__i386__)
		full_stdout::SetUp();
#else
		GTEST_SKIP() << "the tracer rewrites a call's answer in x86's registers only";
#endif
	}
};

TEST_P(restored, the_wait_cut_short_loses_nothing)
{
#if defined(__x86_64__) || defined(__i386__)
	expect_waiting();
	bool cut = false;
	for (int tries = 0; !cut && tries < 100; tries++, usleep(10000))
		cut = cut_short(c.pid);
	ASSERT_TRUE(cut) << "it was never found asleep in a call that the kernel resumes";
	usleep(100000);
	expect_waiting();
	expect_the_line();
#endif
}

INSTANTIATE_TEST_SUITE_P(stdout, restored, testing::ValuesIn(waits), name_of<waiting>);

// Cut short again and again while it waits, as by checkpoints in quick
// succession: a wait cut short after real time did wait, however much
// shorter than it was asked to be, and the line goes out once there is
// room.
struct cuts {
	const char *name;
	waiting how;
	int every_ms, times;
};

const waiting with_poll = {"pipe_with_poll", "pipe", nullptr, "killed by SIGPIPE"};
const waiting poll_refused = {"pipe_with_poll_denied", "pipe", poll_denied, "killed by SIGPIPE"};
const waiting clock_refused = {"pipe_with_the_clock_refused", "pipe",
			       [] { filter(clocks(refuse), SECCOMP_RET_ALLOW); }, "killed by SIGPIPE"};
const waiting clock_and_poll_refused = {"pipe_with_the_clock_and_poll_refused", "pipe",
					[] { filter(clocks(refuse) + polls(refuse), SECCOMP_RET_ALLOW); },
					"killed by SIGPIPE"};

// Where the clock cannot be read, a sleep cut short is believed as one
// that ended, within the same bound (ten in a row, then ten more tries):
// ten cuts at 10 or 25 Hz lose nothing.
const cuts restores[] = {
	{"poll_refused_cut_short_every_200_ms_15_times", poll_refused, 200, 15},
	{"poll_refused_cut_short_every_30_ms_15_times", poll_refused, 30, 15},
	{"with_poll_cut_short_every_20_ms_60_times", with_poll, 20, 60},
	{"with_poll_cut_short_every_200_ms_30_times", with_poll, 200, 30},
	{"clock_and_poll_refused_cut_short_every_40_ms_10_times", clock_and_poll_refused, 40, 10},
	{"clock_and_poll_refused_cut_short_every_100_ms_10_times", clock_and_poll_refused, 100, 10},
};

struct restored_often : waiting_for_room, testing::WithParamInterface<cuts> {
	void SetUp() override
	{
		SKIP_UNDER_EMULATOR("a tracer would stop qemu, not the program");
#if defined(__x86_64__) || defined(__i386__)
		how = GetParam().how;
		waiting_for_room::SetUp();
#else
		GTEST_SKIP() << "the tracer rewrites a call's answer in x86's registers only";
#endif
	}
};

TEST_P(restored_often, no_wait_cut_short_loses_the_line)
{
#if defined(__x86_64__) || defined(__i386__)
	const cuts &k = GetParam();
	expect_waiting();
	for (int done = 0; done < k.times; done++) {
		usleep(k.every_ms * 1000);
		bool cut = false;
		for (int tries = 0; !cut && tries < 100; tries++, usleep(1000))
			cut = cut_short(c.pid);
		ASSERT_TRUE(cut) << "cut " << done + 1 << ": it was never found asleep in a call that the "
				 << "kernel resumes; it is " << state();
	}
	expect_waiting();
	expect_the_line(k.times);
#endif
}

INSTANTIATE_TEST_SUITE_P(stdout, restored_often, testing::ValuesIn(restores), name_of<cuts>);

// --- Where the clock cannot be read, it sleeps between tries whether
// poll works or not, and gives up about 11 s after the first: a second
// of sleeps that it believes, then ten more tries a second apart, the
// last of them after the last sleep, which room that came during that
// sleep still takes. ---
struct clockless {
	const char *name;
	waiting how;
	double drained_at; // s after the start; 0: never
	const char *end;
};

const clockless clockless_waits[] = {
	{"poll_refused_drained_after_10_5_s", clock_and_poll_refused, 10.5, "exit 0"},
	{"with_poll_never_drained", clock_refused, 0, "exit 1"},
};

struct without_a_clock : waiting_for_room, testing::WithParamInterface<clockless> {
	void SetUp() override
	{
		SKIP_UNDER_EMULATOR("the filter would hold qemu's own calls");
		how = GetParam().how;
		waiting_for_room::SetUp();
	}
};

TEST_P(without_a_clock, tries_for_about_11_s)
{
	const clockless &k = GetParam();
	expect_waiting();
	if (k.drained_at > 0) {
		usleep(std::max(0.0, started + k.drained_at - now()) * 1e6);
		return expect_the_line();
	}
	result r = finish(c, 14);
	double took = now() - started;
	EXPECT_EQ(ended(r), k.end);
	EXPECT_GT(took, 10.5) << "it gave up too soon";
	EXPECT_LT(took, 12.5) << "it tried for too long";
	expect_idle(r);
}

INSTANTIATE_TEST_SUITE_P(stdout, without_a_clock, testing::ValuesIn(clockless_waits), name_of<clockless>);

// The writable segment is a fresh page, not a copy of one from the file:
// what the kernel maps counts, whatever the headers say.  Where musl's
// start-up writes initialised data (start_up_written), that page is the
// file's.
TEST_P(full_stdout, no_page_of_the_file_is_mapped_writable)
{
	SKIP_UNDER_EMULATOR("the mappings are qemu's own");
	expect_waiting();
	std::istringstream maps(slurp("/proc/" + std::to_string(c.pid) + "/maps"));
	int writable = 0;
	std::string of_the_file;
	for (std::string l; std::getline(maps, l);) {
		// address perms offset device inode [path]
		std::istringstream f(l);
		std::string range, perms, offset, device, inode;
		f >> range >> perms >> offset >> device >> inode;
		if (perms.find('w') == std::string::npos)
			continue;
		writable++;
		if (inode != "0")
			of_the_file += l + "\n";
	}
	EXPECT_GT(writable, 0) << "no writable mapping read";
	EXPECT_EQ(std::count(of_the_file.begin(), of_the_file.end(), '\n'),
		  start_up_written ? 1 : 0)
		<< "writable mappings of a file:\n" << of_the_file;
	close(ours);
	ours = -1;
	finish(c);
}

INSTANTIATE_TEST_SUITE_P(stdout, full_stdout, testing::ValuesIn(waits), name_of<waiting>);

// Sandboxes where a full pipe leaves no way to wait, so that the write
// fails at once rather than spin: one that allows only the calls of the
// plain run, as a profile recorded from it would; one that refuses poll,
// or the clock, and cuts every sleep short with EINTR, as a supervisor
// might; and stubs that answer poll and the sleeps at once, as if they
// had waited.
struct sandbox_case {
	const char *name;
	std::function<void()> setup;
};

const sandbox_case sandboxes[] = {
	{"allowing_only_the_plain_run", [] { filter(plain_run(SECCOMP_RET_ALLOW), refuse); }},
	{"allowing_only_the_plain_run_and_stubbing_the_rest", [] { filter(plain_run(SECCOMP_RET_ALLOW), at_once); }},
	{"refusing_poll_and_interrupting_every_sleep",
	 [] { filter(polls(refuse) + sleeps(interrupt), SECCOMP_RET_ALLOW); }},
	{"refusing_the_clock_and_interrupting_every_sleep",
	 [] { filter(clocks(refuse) + sleeps(interrupt), SECCOMP_RET_ALLOW); }},
	{"refusing_poll_and_sleeps_answering_at_once",
	 [] { filter(polls(refuse) + sleeps(at_once), SECCOMP_RET_ALLOW); }},
	{"poll_and_sleeps_answering_at_once",
	 [] { filter(polls(at_once) + sleeps(at_once), SECCOMP_RET_ALLOW); }},
	{"poll_sleeps_and_the_clock_answering_at_once",
	 [] { filter(polls(at_once) + sleeps(at_once) + clocks(at_once), SECCOMP_RET_ALLOW); }},
};

class sandbox : public testing::TestWithParam<sandbox_case> {};

TEST_P(sandbox, a_full_pipe_fails_at_once)
{
	SKIP_UNDER_EMULATOR("the filter would hold qemu's own calls");
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	make_nonblocking(p[1]);
	fill(p[1]);
	spawn s;
	s.out = p[1];
	s.setup = GetParam().setup;
	result r = run(s, 2);
	close(p[0]);
	close(p[1]);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "exit 1");
	EXPECT_LT(cpu_seconds(r.usage), 0.05) << "it spun";
}

INSTANTIATE_TEST_SUITE_P(any, sandbox, testing::ValuesIn(sandboxes), name_of<sandbox_case>);

} // namespace
