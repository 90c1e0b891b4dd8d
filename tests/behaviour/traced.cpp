#include "child.h"
#include "seccomp.h"

namespace {

// --- Faults that the kernel rarely produces, injected by strace (in a
// virtual machine, those on every call of a kind by a seccomp filter,
// seccomp.h): what a user sees of each.  The order and length of the
// waits are println_test's to check, against scripted answers. ---

struct fault {
	const char *name;
	std::vector<std::string> inject;
	std::string out, end;
	bool reader_gone = false; // stdout is a pipe whose reader has gone
};

// The calls in an strace log, each as "name(arguments) = value".
std::vector<std::string> traced_calls(const std::string &path)
{
	static const std::regex call(R"(^(?:\d+ +)?(\w+\(.*\)) += (\S+))");
	std::vector<std::string> calls;
	std::istringstream in(slurp(path));
	std::smatch m;
	for (std::string l; std::getline(in, l);)
		if (std::regex_search(l, m, call))
			calls.push_back(m[1].str() + " = " + m[2].str());
	return calls;
}

class injected : public testing::TestWithParam<fault> {};

// The names of poll, for strace: a platform has one or both.
const std::string poll_calls = "?poll,?ppoll";

// strace's arguments that trace the writes and the waits, with faults.
std::vector<std::string> strace(const std::string &log, const std::vector<std::string> &inject)
{
	// strace injects faults into the calls that it traces only.
	std::vector<std::string> argv = {STRACE, "-o", log, "-qq", "-e",
					 "trace=write," + poll_calls + ",clock_nanosleep,clock_gettime", "-e",
					 "signal=none"};
	for (auto &i : inject) {
		argv.push_back("-e");
		argv.push_back("inject=" + i);
	}
	argv.push_back(program);
	return argv;
}

TEST_P(injected, fault)
{
	SKIP_UNDER_EMULATOR("strace would see qemu's calls");
	const fault &f = GetParam();
	int ends[2] = {-1, -1};
	spawn s;
	if (*STRACE) {
		need(STRACE, "strace");
		s.path = STRACE;
		s.argv = strace("/dev/null", f.inject);
	} else { // the build for a virtual machine: the same outcome, by a filter
		std::optional<std::vector<rule>> rules = errno_rules(f.inject);
		if (!rules)
			GTEST_SKIP() << "a fault on some calls only is injected by strace, which is not here";
		s.setup = [rules = *rules] { filter(rules, SECCOMP_RET_ALLOW); };
	}
	if (f.reader_gone) {
		ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
		close(ends[0]);
		s.out = ends[1];
	}
	result r = run(s);
	close(ends[1]);
	EXPECT_EQ(r.out, f.out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), f.end);
	EXPECT_LT(cpu_seconds(r.usage), 0.1) << "it spun";
}

// The first `times` writes fail with EAGAIN, and every poll that asks
// whether there is room now says no; the polls that wait are real.
std::vector<std::string> lost_races(int times)
{
	std::string n = std::to_string(times);
	return {"write:error=EAGAIN:when=1.." + n,
		poll_calls + ":retval=0:when=1.." + std::to_string(2 * times) + "+2"};
}

const fault faults[] = {
	{"interrupted_write_is_retried", {"write:error=EINTR:when=1"}, line, "exit 0"},
	{"partial_write_goes_on", {"write:retval=3:when=1"}, "cou\n", "exit 0"},
	{"eagain_waits_in_poll", lost_races(1), line, "exit 0"},
	{"lost_races_never_slow_the_next_wake", lost_races(12), line, "exit 0"},
	{"lost_races_then_the_reader_goes", lost_races(12), "", "killed by SIGPIPE", true},
	{"poll_ready_but_eagain_backs_off", {"write:error=EAGAIN:when=1..12"}, line, "exit 0"},
	{"poll_refused_sleeps_instead", {"write:error=EAGAIN:when=1..3", poll_calls + ":error=EPERM"},
	 line, "exit 0"},
	{"no_way_to_wait_fails_at_once",
	 {"write:error=EAGAIN", poll_calls + ":error=EPERM", "clock_nanosleep:error=ENOSYS"}, "", "exit 1"},
	{"one_interrupted_sleep_loses_nothing",
	 {"write:error=EAGAIN:when=1..3", poll_calls + ":error=EPERM", "clock_nanosleep:error=EINTR:when=1"},
	 line, "exit 0"},
	{"no_clock_and_each_sleep_cut_short_after_100_ms_loses_nothing",
	 {"write:error=EAGAIN:when=1..15", "clock_gettime:error=EPERM",
	  "clock_nanosleep:error=EINTR:delay_enter=100000"},
	 line, "exit 0"},
	{"every_sleep_interrupted_fails_at_once",
	 {"write:error=EAGAIN", poll_calls + ":error=EPERM", "clock_nanosleep:error=EINTR"}, "", "exit 1"},
	{"zero_written_is_a_failure", {"write:retval=0"}, "", "exit 1"},
	{"epipe_without_sigpipe_still_kills", {"write:error=EPIPE"}, "", "killed by SIGPIPE"},
	{"no_space_left_exits_1", {"write:error=ENOSPC"}, "", "exit 1"},
	{"io_error_exits_1", {"write:error=EIO"}, "", "exit 1"},
};

INSTANTIATE_TEST_SUITE_P(write, injected, testing::ValuesIn(faults), name_of<fault>);

// --- A write that fails for ever: sleep between tries, never spin. ---

struct stuck_write {
	const char *name;
	const char *inject;
};

const stuck_write stuck_writes[] = {
	{"eagain", "write:error=EAGAIN"},
	{"eintr", "write:error=EINTR"},
};

class stuck : public testing::TestWithParam<stuck_write> {};

TEST_P(stuck, sleeps_between_tries)
{
	SKIP_UNDER_EMULATOR("strace would see qemu's calls");
	need(STRACE, "strace");
	std::string trace = scratch(GetParam().name);
	spawn s;
	s.path = STRACE;
	s.argv = strace(trace, {GetParam().inject});
	child c = start(s);
	sleep(3);
	std::string kids = slurp("/proc/" + std::to_string(c.pid) + "/task/" +
				 std::to_string(c.pid) + "/children");
	pid_t pid = atoi(kids.c_str());
	process p = pid > 0 ? process_of(pid) : process{};
	if (pid > 0)
		kill(pid, SIGKILL);
	kill(c.pid, SIGKILL);
	finish(c);
	ASSERT_GT(pid, 0) << "strace has no child";

	EXPECT_EQ(p.state, "S") << "after 3 s it is not asleep";
	EXPECT_LT(p.cpu, 0.05) << "it burned CPU";
	long writes = 0;
	for (const std::string &call : traced_calls(trace))
		writes += call.rfind("write(", 0) == 0;
	EXPECT_LT(writes, 30) << "it tried too often";
	EXPECT_GT(writes, 5) << "it gave up trying";
}

INSTANTIATE_TEST_SUITE_P(write, stuck, testing::ValuesIn(stuck_writes), name_of<stuck_write>);

// --- The plain run does nothing but its one write. ---

// The calls of a plain run after execve: where the platform needs one,
// the call by which musl sets up its thread first.
std::vector<std::string> plain_calls()
{
	std::vector<std::string> calls = {"set_tid_address", "write", "exit_group"};
	if (start_up_call != "-")
		calls.insert(calls.begin(), start_up_call);
	return calls;
}

// Under qemu, strace would see qemu's calls: qemu's own -strace shows the
// program's, all but execve, which qemu does itself.
void expect_the_plain_run_under_qemu(const std::vector<std::string> &qemu)
{
	spawn s;
	s.path = qemu[0];
	s.argv = qemu;
	s.argv.insert(s.argv.end(), {"-strace", program});
	result r = run(s, 30);
	EXPECT_EQ(r.out, line);
	EXPECT_EQ(ended(r), "exit 0");
	static const std::regex call(R"(^\d+ (\w+)\((.*))");
	std::vector<std::string> names, writes;
	std::istringstream in(r.err);
	std::smatch m;
	for (std::string l; std::getline(in, l);) {
		if (!std::regex_search(l, m, call))
			continue;
		names.push_back(m[1]);
		if (names.back() == "write")
			writes.push_back(std::regex_replace(l, std::regex("^\\d+ |0x[0-9a-f]+"), ""));
	}
	EXPECT_EQ(writes, std::vector<std::string>{"write(1,,7) = 7"}) << r.err;
	EXPECT_EQ(names, plain_calls()) << r.err;
}

TEST(plain_run, one_write_and_the_start_up_calls_alone)
{
	if (start_up_call.empty())
		GTEST_SKIP() << "this host is no row of platforms/list (none has its compiler's triplet), "
			     << "so nothing says what musl's start-up calls here";
	if (!emulator.empty())
		return expect_the_plain_run_under_qemu(emulator);
	// Where this driver runs under qemu-user, strace has no ptrace: the
	// host's own qemu-user shows the calls, itself under that qemu.
	if (emulated()) {
		need(QEMU, "qemu-user");
		return expect_the_plain_run_under_qemu({QEMU});
	}
	need(STRACE, "strace");
	std::string trace = scratch("plain");
	spawn s;
	s.path = STRACE;
	s.argv = {STRACE, "-f", "-qq", "-o", trace, program};
	result r = run(s);
	EXPECT_EQ(r.out, line);
	EXPECT_EQ(ended(r), "exit 0");

	std::vector<std::string> names, writes;
	for (const std::string &c : traced_calls(trace)) {
		names.push_back(c.substr(0, c.find('(')));
		if (names.back() == "write")
			writes.push_back(c);
	}
	EXPECT_EQ(writes, std::vector<std::string>{R"(write(1, "coucou\n", 7) = 7)"});
	std::vector<std::string> calls = plain_calls();
	calls.insert(calls.begin(), "execve");
	EXPECT_EQ(names, calls);
}

} // namespace
