// What a user sees when coucou meets each situation on its standard
// streams: the bytes on stdout and stderr, and how the process ended.
// Every child is started by fork and exec, with its descriptors, signal
// dispositions, signal mask and limits set exactly, in a process group of
// its own.  Whatever it started (strace's tracee, unshare's program) is in
// that group too, and is killed with it once the child has ended or
// outlived its deadline; and the child dies with this process.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver.h"
#include "seccomp.h"

namespace {

const std::string line = "coucou\n";

// The program under test: this build's, or another platform's (COUCOU)
// run by qemu-user (COUCOU_EMULATOR, its command and options: say
// "/usr/bin/qemu-aarch64 -cpu cortex-a53").  What qemu does not show as
// the machine would, the tests skip there, saying why; and the same where
// this driver, and with it the program, runs under qemu-user (emulated()).
const std::string program = getenv("COUCOU") ? getenv("COUCOU") : COUCOU;
// What its row of platforms/list says musl's start-up does there
// (COUCOU_CALLS, COUCOU_WRITTEN for another platform's): the call that
// sets the thread pointer ("-": none; empty: this host's compiler is no
// row), and the bytes of initialised data that it writes.
const std::string start_up_call = getenv("COUCOU_CALLS") ? getenv("COUCOU_CALLS") : CALLS;
const long start_up_written = atol(getenv("COUCOU_WRITTEN") ? getenv("COUCOU_WRITTEN") : WRITTEN);
const std::vector<std::string> emulator = [] {
	std::vector<std::string> words;
	std::istringstream in(getenv("COUCOU_EMULATOR") ? getenv("COUCOU_EMULATOR") : "");
	for (std::string w; in >> w;)
		words.push_back(w);
	return words;
}();
#define SKIP_UNDER_EMULATOR(why)            \
	if (!emulator.empty() || emulated()) \
	GTEST_SKIP() << "under qemu-user, " << (why)

// Where one of the child's standard descriptors comes from, when it is
// not a descriptor of ours.
constexpr int closed = -1;  // not open at all
constexpr int capture = -2; // a pipe that we read to the end
constexpr int devnull = -3; // /dev/null

struct spawn {
	std::string path = program;
	std::vector<std::string> argv{program};
	std::vector<std::string> env{"PATH=/usr/bin:/bin", "LC_ALL=C"};
	int in = devnull, out = capture, err = capture;
	std::function<void()> setup; // runs in the child before exec, with our descriptors
};

struct child {
	pid_t pid = -1;
	int out = -1, err = -1;
};

struct result {
	std::string out, err;
	int status = 0;
	bool timed_out = false;
	rusage usage{};
};

child start(const spawn &s)
{
	int outp[2] = {-1, -1}, errp[2] = {-1, -1};
	if (s.out == capture && pipe2(outp, O_CLOEXEC) < 0)
		ADD_FAILURE() << "pipe: " << strerror(errno);
	if (s.err == capture && pipe2(errp, O_CLOEXEC) < 0)
		ADD_FAILURE() << "pipe: " << strerror(errno);
	int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	std::string path = s.path;
	std::vector<std::string> command = s.argv;
	if (!emulator.empty() && s.path == program) { // the emulator, given argv[0]
		path = emulator[0];
		command = emulator;
		command.insert(command.end(), {"-0", s.argv.at(0), program});
		command.insert(command.end(), s.argv.begin() + 1, s.argv.end());
	}
	auto argv = cstrings(command), env = cstrings(s.env);

	pid_t pid = fork();
	if (pid > 0)
		setpgid(pid, pid); // before any kill of the group, whichever runs first
	if (pid == 0) {
		int from[3] = {s.in, s.out, s.err};
		int pipes[3] = {-1, outp[1], errp[1]};
		for (int fd = 0; fd < 3; fd++) {
			if (from[fd] == capture)
				from[fd] = pipes[fd];
			else if (from[fd] == devnull)
				from[fd] = null;
		}
		for (int fd = 0; fd < 3; fd++)
			if (from[fd] >= 0)
				dup2(from[fd], fd);
		for (int fd = 0; fd < 3; fd++)
			if (from[fd] == closed)
				close(fd);
		setpgid(0, 0);
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		signal(SIGPIPE, SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if (s.setup)
			s.setup();
		close_range(3, ~0U, 0);
		execve(path.c_str(), argv.data(), env.data());
		_exit(127);
	}
	if (pid < 0)
		ADD_FAILURE() << "fork: " << strerror(errno);
	close(null);
	close(outp[1]);
	close(errp[1]);
	return {pid, outp[0], errp[0]};
}

// Reads the child's captured output to the end and reaps it.
result finish(child &c, double seconds = 10)
{
	result r;
	double deadline = now() + seconds;
	std::string *into[2] = {&r.out, &r.err};
	int *fds[2] = {&c.out, &c.err};

	while (c.out >= 0 || c.err >= 0) {
		pollfd p[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
		int left = (deadline - now()) * 1000;
		if (left <= 0 || poll(p, 2, left) == 0)
			break;
		for (int i = 0; i < 2; i++) {
			if (p[i].revents == 0)
				continue;
			char buf[65536];
			ssize_t n = read(*fds[i], buf, sizeof buf);
			if (n > 0) {
				into[i]->append(buf, n);
			} else if (n == 0 || errno != EINTR) {
				close(*fds[i]);
				*fds[i] = -1;
			}
		}
	}
	// The group is killed while the child is a zombie still, so that its
	// ID cannot be another's yet.
	siginfo_t info = {};
	while (waitid(P_PID, c.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
		if (now() > deadline) {
			r.timed_out = true;
			break;
		}
		usleep(1000);
	}
	kill(-c.pid, SIGKILL);
	wait4(c.pid, &r.status, 0, &r.usage);
	c.pid = -1;
	for (int *fd : fds)
		if (*fd >= 0)
			close(*fd);
	return r;
}

result run(const spawn &s, double seconds = 10)
{
	child c = start(s);
	return finish(c, seconds);
}

// How the process ended, in the words of a shell user.
std::string ended(const result &r)
{
	if (r.timed_out)
		return "still running at the deadline";
	if (WIFEXITED(r.status))
		return "exit " + std::to_string(WEXITSTATUS(r.status));
	if (WIFSIGNALED(r.status))
		return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(r.status));
	return "status " + std::to_string(r.status);
}

// Another platform's qemu-user, where this driver runs under qemu-user
// itself: qemu under qemu, which shows only some of what a machine of
// this architecture would.
bool qemu_under_qemu()
{
	return !emulator.empty() && emulated();
}

// There the platform's qemu may not start the program at all (a 32-bit
// one cannot reserve its address space): then every row skips, saying
// what it said.
struct platform_runs : testing::Environment {
	void SetUp() override
	{
		if (!qemu_under_qemu())
			return;
		result r = run(spawn{}, 30);
		if (r.out != line || ended(r) != "exit 0")
			GTEST_SKIP() << "under qemu-user, the platform's qemu-user cannot run the program: "
				     << ended(r) << ", " << r.err;
	}
};
testing::Environment *const platform_check = testing::AddGlobalTestEnvironment(new platform_runs);

// The CPU time that the tests allow is a real CPU's: in a virtual
// machine under emulation (the build for one says how much slower it
// is), every start costs several times as much.
#ifndef CPU_SLOWDOWN
#define CPU_SLOWDOWN 1
#endif

double cpu_seconds(const rusage &u)
{
	return (u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
		u.ru_stime.tv_usec / 1e6) /
	       CPU_SLOWDOWN;
}

void make_nonblocking(int fd)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Fills a pipe whose write end is non-blocking; returns how many bytes
// are now in it.
size_t fill(int fd)
{
	static const char junk[4096] = {};
	size_t total = 0;
	for (;;) {
		ssize_t n = write(fd, junk, sizeof junk);
		if (n <= 0)
			break;
		total += n;
	}
	// The last page may still have room for a few bytes.
	while (write(fd, junk, 1) == 1)
		total++;
	return total;
}

// Reads a pipe to its end, or until the deadline.
std::string drain(int fd, double seconds = 10)
{
	std::string got;
	char buf[65536];
	double deadline = now() + seconds;
	pollfd p = {fd, POLLIN, 0};
	while (now() < deadline && poll(&p, 1, 100) >= 0) {
		if (p.revents == 0)
			continue;
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			break;
		got.append(buf, n);
	}
	return got;
}

// What /proc says of a process: its name, its state letter and the CPU
// time it has used, in seconds.  A process that is not there is "gone".
struct process {
	std::string name, state = "gone";
	double cpu = 0;
};

process process_of(pid_t pid)
{
	std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
	size_t open = stat.find('('), close = stat.rfind(')');
	process p;
	if (open == std::string::npos || close == std::string::npos)
		return p;
	p.name = stat.substr(open + 1, close - open - 1);
	std::istringstream fields(stat.substr(close + 2));
	std::string skip;
	double utime = 0, stime = 0;
	fields >> p.state;
	for (int i = 0; i < 10; i++)
		fields >> skip;
	fields >> utime >> stime;
	p.cpu = (utime + stime) / sysconf(_SC_CLK_TCK);
	return p;
}

void need(const char *tool, const char *package)
{
	if (access(tool, X_OK) != 0)
		FAIL() << tool << " is missing; install it with: apt-get install " << package;
}

// Tables of cases print as their names.
template <typename T>
auto operator<<(std::ostream &os, const T &c) -> decltype(c.name, os)
{
	return os << c.name;
}

template <typename T>
std::string name_of(const testing::TestParamInfo<T> &info)
{
	return info.param.name;
}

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

// --- Stdout takes the line. ---

TEST(stdout_, an_append_mode_file_keeps_its_content)
{
	std::string path = scratch("append");
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "before\n", 7), 7);
	spawn s;
	s.out = fd;
	result r = run(s);
	close(fd);
	EXPECT_EQ(slurp(path), "before\n" + line);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "exit 0");
}

TEST(stdout_, a_terminal_shows_the_line)
{
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	spawn s;
	s.out = slave;
	child c = start(s);
	close(slave);
	std::string seen;
	char buf[64];
	pollfd p = {master, POLLIN, 0};
	while (seen.size() < 8 && poll(&p, 1, 5000) > 0) {
		ssize_t n = read(master, buf, sizeof buf);
		if (n <= 0)
			break;
		seen.append(buf, n);
	}
	result r = finish(c);
	close(master);
	EXPECT_EQ(seen, "coucou\r\n"); // the terminal turns the line feed into CR LF
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "exit 0");
}

// --- Stdout cannot take the line: it is lost, and the status says so. ---

struct refusal {
	const char *name;
	std::function<int()> open_stdout;
	const char *not_under_qemu = nullptr;
};

class stdout_refuses : public testing::TestWithParam<refusal> {};

TEST_P(stdout_refuses, silent_exit_1)
{
	if (GetParam().not_under_qemu)
		SKIP_UNDER_EMULATOR(GetParam().not_under_qemu);
	spawn s;
	s.out = GetParam().open_stdout();
	result r = run(s);
	if (s.out >= 0)
		close(s.out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "exit 1");
}

const refusal refusals[] = {
	{"full_device", [] { return open("/dev/full", O_WRONLY | O_CLOEXEC); }},
	{"closed", [] { return closed; },
	 "qemu opens the program on descriptor 1, so it would pass for the wrong reason"},
	{"opened_read_only", [] { return open("/dev/null", O_RDONLY | O_CLOEXEC); }},
	// A datagram has no reader to lose: its peer gone, the write is refused.
	{"a_datagram_socket_whose_peer_has_gone",
	 [] {
		 int ends[2];
		 if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0)
			 return closed;
		 close(ends[0]);
		 return ends[1];
	 }},
};

INSTANTIATE_TEST_SUITE_P(is, stdout_refuses, testing::ValuesIn(refusals), name_of<refusal>);

// --- Stdout is a file that takes only the first bytes of the line: one
// over its size limit, or on a disk that fills up as it is written.
// Those bytes stay; the rest is lost, and the status says so. ---

struct shortfall {
	const char *name;
	bool size_limit;   // RLIMIT_FSIZE of 3 bytes
	bool sigxfsz_ignored;
	bool nearly_full;  // on a tmpfs of one page, all but 3 bytes of it used
	const char *end;
};

const shortfall shortfalls[] = {
	{"over_its_size_limit", true, false, false, "killed by SIGXFSZ"},
	{"over_its_size_limit_with_sigxfsz_ignored", true, true, false, "exit 1"},
	{"on_a_disk_that_fills_up", false, false, true, "exit 1"},
};

// The tmpfs holds its files in pages of the machine's kernel.
const size_t page = sysconf(_SC_PAGESIZE);

// In the child, before exec: says why it cannot go on, and ends, with
// status 125 where the machine does not allow it (the test is skipped),
// 126 where it should have worked.
const int not_here = 125;

[[noreturn]] void cannot(const std::string &what, int status = 126)
{
	dprintf(2, "cannot %s: %s", what.c_str(), strerror(errno));
	_exit(status);
}

void write_file(const char *path, const std::string &text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
		cannot(std::string("write ") + path, not_here);
	close(fd);
}

// Mounts a tmpfs of one page on dir, in a mount namespace of the child's
// own (an ordinary user makes it inside a user namespace of its own), so
// that it goes with the child.
void mount_one_page_tmpfs(const std::string &dir)
{
	uid_t uid = geteuid();
	gid_t gid = getegid();
	if (uid != 0) {
		if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
			cannot("make a user and mount namespace here", not_here);
		write_file("/proc/self/setgroups", "deny");
		write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
		write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
	} else if (unshare(CLONE_NEWNS) != 0) {
		cannot("make a mount namespace here", not_here);
	}
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("coucou", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(page)).c_str()) != 0)
		cannot("mount a tmpfs here", not_here);
}

// Sends fd over the socket `to`.
void send_fd(int to, int fd)
{
	char byte = 0, space[CMSG_SPACE(sizeof fd)] = {};
	iovec v = {&byte, 1};
	msghdr m = {};
	m.msg_iov = &v;
	m.msg_iovlen = 1;
	m.msg_control = space;
	m.msg_controllen = sizeof space;
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof fd);
	memcpy(CMSG_DATA(c), &fd, sizeof fd);
	if (sendmsg(to, &m, 0) != 1)
		cannot("send the file back");
}

// The descriptor sent over `from`, or -1 once its other end is closed.
int receive_fd(int from)
{
	char byte, space[CMSG_SPACE(sizeof(int))];
	iovec v = {&byte, 1};
	msghdr m = {};
	m.msg_iov = &v;
	m.msg_iovlen = 1;
	m.msg_control = space;
	m.msg_controllen = sizeof space;
	if (recvmsg(from, &m, MSG_CMSG_CLOEXEC) != 1)
		return -1;
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	int fd = -1;
	if (c && c->cmsg_type == SCM_RIGHTS)
		memcpy(&fd, CMSG_DATA(c), sizeof fd);
	return fd;
}

class part_of_the_line : public testing::TestWithParam<shortfall> {};

// The child makes its stdout and sends it back to us, so that we read
// the file once the child, and with it any mount of its own, has gone.
TEST_P(part_of_the_line, the_first_bytes_stay)
{
	const shortfall &c = GetParam();
	if (c.size_limit && !c.sigxfsz_ignored && qemu_under_qemu())
		GTEST_SKIP() << "under qemu-user, the platform's qemu-user under this host's leaves the file "
			     << "empty when SIGXFSZ kills it";
	std::string dir = scratch(c.name);
	ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
	int back[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, back), 0);
	std::string before = c.nearly_full ? std::string(page - 3, 'x') : "";
	spawn s;
	s.out = devnull;
	s.setup = [&c, &dir, &before, to = back[1]] {
		if (c.nearly_full)
			mount_one_page_tmpfs(dir);
		std::string file = dir + "/out";
		int fd = open(file.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
		if (fd < 0 || write(fd, before.data(), before.size()) != ssize_t(before.size()))
			cannot("make the file");
		rlimit three = {3, 3};
		if (c.size_limit && setrlimit(RLIMIT_FSIZE, &three) != 0)
			cannot("set RLIMIT_FSIZE");
		if (c.sigxfsz_ignored)
			signal(SIGXFSZ, SIG_IGN);
		send_fd(to, fd);
		dup2(fd, 1);
	};
	child k = start(s);
	close(back[1]);
	int file = receive_fd(back[0]);
	close(back[0]);
	result r = finish(k);
	if (ended(r) == "exit " + std::to_string(not_here))
		GTEST_SKIP() << r.err;
	ASSERT_GE(file, 0) << r.err;
	std::string got(page + 16, '\0');
	ssize_t n = pread(file, got.data(), got.size(), 0);
	close(file);
	got.resize(std::max(n, ssize_t(0)));
	EXPECT_EQ(got, before + "cou");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), c.end);
}

INSTANTIATE_TEST_SUITE_P(stdout, part_of_the_line, testing::ValuesIn(shortfalls), name_of<shortfall>);

// --- The reader has gone: death by SIGPIPE, however SIGPIPE was left. ---

struct disposition {
	const char *name;
	bool ignored, blocked;
};

const disposition dispositions[] = {
	{"default", false, false},
	{"ignored", true, false},
	{"blocked", false, true},
	{"ignored_and_blocked", true, true},
};

class reader_gone : public testing::TestWithParam<std::tuple<const char *, disposition>> {};

TEST_P(reader_gone, killed)
{
	auto [kind, d] = GetParam();
	int ends[2];
	if (std::string(kind) == "pipe")
		ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	else
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
	close(ends[0]);
	spawn s;
	s.out = ends[1];
	s.setup = [d = d] {
		if (d.ignored)
			signal(SIGPIPE, SIG_IGN);
		if (d.blocked) {
			sigset_t set;
			sigemptyset(&set);
			sigaddset(&set, SIGPIPE);
			sigprocmask(SIG_BLOCK, &set, nullptr);
		}
	};
	result r = run(s);
	close(ends[1]);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "killed by SIGPIPE");
}

INSTANTIATE_TEST_SUITE_P(
	sigpipe, reader_gone,
	testing::Combine(testing::Values("pipe", "socket"), testing::ValuesIn(dispositions)),
	[](const auto &info) {
		return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
	});

// As the first process of a PID namespace, as in a container without an
// init, no process dies of a signal it sends itself: the status tells.
// An ordinary user makes the PID namespace inside a user namespace of its
// own.  The program dies with unshare, should it hang; busybox's unshare
// (in a virtual machine) cannot see to that, and there it is killed with
// unshare's process group, or with the machine.
TEST(pid_1, reader_gone_ends_in_exit_1)
{
	SKIP_UNDER_EMULATOR("qemu as PID 1 re-raises SIGPIPE on itself and hangs");
	const char *unshare = "/usr/bin/unshare";
	need(unshare, "util-linux");
	std::vector<std::string> namespaces = {unshare, "-p", "-f"}; // a PID namespace, forked into
	if (geteuid() != 0)
		namespaces.push_back("-U");
	char *real = realpath(unshare, nullptr);
	std::string tool = real ? real : unshare;
	free(real);
	if (tool.substr(tool.rfind('/') + 1) != "busybox")
		namespaces.push_back("--kill-child");
	spawn probe;
	probe.path = unshare;
	probe.argv = namespaces;
	probe.argv.push_back("/bin/true");
	result can = run(probe);
	if (ended(can) != "exit 0")
		GTEST_SKIP() << "no PID namespace can be made here: " << ended(can) << " " << can.err;

	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	close(ends[0]);
	spawn s;
	s.path = unshare;
	s.argv = namespaces;
	s.argv.push_back(program);
	s.out = ends[1];
	result r = run(s);
	close(ends[1]);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "exit 1");
}

// --- A TCP connection on loopback: the peer has ended it before we
// write.  A reset fails the write; a normal close takes the line into a
// buffer that nobody reads, which coucou cannot know. ---

struct peer_end {
	const char *name;
	bool linger0, unread; // close with SO_LINGER 0; leave data of ours unread
	const char *end;
};

const peer_end peer_ends[] = {
	{"reset", true, false, "exit 1"},
	{"closed_with_data_unread", false, true, "exit 1"},
	{"closed_normally", false, false, "exit 0"},
};

class tcp_peer : public testing::TestWithParam<peer_end> {};

TEST_P(tcp_peer, has_gone)
{
	const peer_end &e = GetParam();
	int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in at = {};
	at.sin_family = AF_INET;
	at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t size = sizeof at;
	ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
	ASSERT_EQ(listen(l, 1), 0);
	ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&at), &size), 0);
	int ours = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_EQ(connect(ours, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
	int peer = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
	ASSERT_GE(peer, 0);
	close(l);
	if (e.linger0) {
		linger now = {1, 0};
		setsockopt(peer, SOL_SOCKET, SO_LINGER, &now, sizeof now);
	}
	if (e.unread) {
		ASSERT_EQ(write(ours, "x", 1), 1);
		pollfd arrived = {peer, POLLIN, 0};
		ASSERT_EQ(poll(&arrived, 1, 5000), 1);
	}
	close(peer);
	pollfd gone = {ours, POLLRDHUP, 0}; // the peer's FIN or RST has come
	ASSERT_EQ(poll(&gone, 1, 5000), 1);

	spawn s;
	s.out = ours;
	result r = run(s);
	close(ours);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), e.end);
}

INSTANTIATE_TEST_SUITE_P(stdout, tcp_peer, testing::ValuesIn(peer_ends), name_of<peer_end>);

// --- Stdout is non-blocking and full: wait, do not spin, do not touch
// the flags of a descriptor that the parent shares. ---

// What stdout is, and how the program can wait for room on it: with
// poll; or without, when RLIMIT_NOFILE is 0 and poll on one descriptor
// is refused, or when a sandbox denies poll: then it sleeps between
// tries.  The terminal's reader leaving is a hang-up, which fails the
// write as an input/output error.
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

void poll_denied() { filter(polls(refuse), SECCOMP_RET_ALLOW); }

// A sandbox's stub: the call returns 0 at once, as if it had waited.
const unsigned at_once = SECCOMP_RET_ERRNO | 0;

const char *const no_descriptor = "qemu cannot open the program with no descriptor allowed";

const waiting waits[] = {
	{"pipe_with_poll", "pipe", nullptr, "killed by SIGPIPE"},
	{"pipe_without_poll", "pipe", no_descriptor_allowed, "killed by SIGPIPE", no_descriptor},
	{"pipe_with_poll_denied", "pipe", poll_denied, "killed by SIGPIPE",
	 "the filter would hold qemu's own calls"},
	{"pipe_with_poll_answering_at_once", "pipe", [] { filter(polls(at_once), SECCOMP_RET_ALLOW); },
	 "killed by SIGPIPE", "the filter would hold qemu's own calls"},
	{"socket_with_poll", "socket", nullptr, "killed by SIGPIPE"},
	{"socket_without_poll", "socket", no_descriptor_allowed, "killed by SIGPIPE", no_descriptor},
	{"terminal_with_poll", "terminal", nullptr, "exit 1"},
	{"terminal_without_poll", "terminal", no_descriptor_allowed, "exit 1", no_descriptor},
};

struct full_stdout : testing::TestWithParam<waiting> {
	int ours = -1, theirs = -1; // the reading end, and the child's stdout
	size_t filled = 0;
	child c;

	void SetUp() override
	{
		const waiting &w = GetParam();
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
	// of a few seconds that backs off to once a second makes a dozen.
	void expect_few_writes()
	{
		std::string io = slurp("/proc/" + std::to_string(c.pid) + "/io");
		size_t at = io.find("syscw: ");
		ASSERT_NE(at, std::string::npos) << "no /proc/PID/io";
		EXPECT_LT(atol(io.c_str() + at + 7), 50) << "it tried to write too often";
	}

	// Drains the reading end and expects the line after what was there.
	void expect_the_line()
	{
		expect_few_writes();
		close(theirs);
		theirs = -1;
		std::string got = drain(ours);
		result r = finish(c);
		// A terminal turns the line feed into CR LF.
		std::string shown = std::string(GetParam().kind) == "terminal" ? "coucou\r\n" : line;
		ASSERT_EQ(got.size(), filled + shown.size());
		EXPECT_EQ(got.substr(filled), shown);
		EXPECT_EQ(ended(r), "exit 0");
		expect_idle(r);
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

long file_part_written_at_start();

// The writable segment is a fresh page, not a copy of one from the file:
// what the kernel maps counts, whatever the headers say.  Where musl's
// start-up writes initialised data (see below), that page is the file's.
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
		  file_part_written_at_start() ? 1 : 0)
		<< "writable mappings of a file:\n" << of_the_file;
	close(ours);
	ours = -1;
	finish(c);
}

INSTANTIATE_TEST_SUITE_P(stdout, full_stdout, testing::ValuesIn(waits), name_of<waiting>);

// Sandboxes where a full pipe leaves no way to wait, so that the write
// fails at once rather than spin: one that allows only the calls of the
// plain run, as a profile recorded from it would; one that refuses poll
// and cuts every sleep short with EINTR, as a supervisor might; and
// stubs that answer poll and the sleeps at once, as if they had waited.
struct sandbox_case {
	const char *name;
	std::function<void()> setup;
};

const sandbox_case sandboxes[] = {
	{"allowing_only_the_plain_run",
	 [] {
		 filter(rules({SYS_execve, sys_arch_prctl, sys_set_thread_area, sys_arm_set_tls,
			       SYS_set_tid_address, SYS_write, SYS_exit_group},
			      SECCOMP_RET_ALLOW),
			refuse);
	 }},
	{"refusing_poll_and_interrupting_every_sleep",
	 [] { filter(polls(refuse) + sleeps(interrupt), SECCOMP_RET_ALLOW); }},
	{"refusing_poll_and_sleeps_answering_at_once",
	 [] { filter(polls(refuse) + sleeps(at_once), SECCOMP_RET_ALLOW); }},
	{"poll_and_sleeps_answering_at_once",
	 [] { filter(polls(at_once) + sleeps(at_once), SECCOMP_RET_ALLOW); }},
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

// --- Many at once into one pipe: every line whole. ---

TEST(many_runs, hundreds_at_once_give_whole_lines)
{
	const int runs = 300;
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	int go[2];
	ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
	std::vector<child> kids;
	spawn s;
	s.out = p[1];
	s.setup = [&] { // each waits for the start signal, so that all run at once
		char c;
		read(go[0], &c, 1);
	};
	for (int i = 0; i < runs; i++)
		kids.push_back(start(s));
	close(p[1]);
	std::string starts(runs, 'g');
	EXPECT_EQ(write(go[1], starts.data(), runs), runs);
	close(go[0]);
	close(go[1]);
	std::string all = drain(p[0], 20);
	close(p[0]);
	int ok = 0;
	for (child &k : kids)
		ok += ended(finish(k)) == "exit 0";
	EXPECT_EQ(ok, runs);
	std::string expected;
	for (int i = 0; i < runs; i++)
		expected += line;
	EXPECT_EQ(all, expected);
}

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
	std::vector<std::string> argv = {STRACE, "-o", log, "-qq", "-e",
					 "trace=write," + poll_calls + ",clock_nanosleep", "-e", "signal=none"};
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

// --- The file itself. ---

TEST(binary, static_no_interpreter_no_needed_library)
{
	need(READELF, "binutils");
	spawn s;
	s.path = READELF;
	s.argv = {READELF, "-lW", "-d", program};
	result r = run(s);
	EXPECT_EQ(ended(r), "exit 0");
	EXPECT_EQ(r.out.find("INTERP"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("NEEDED"), std::string::npos) << r.out;
}

// The program's headers, as readelf shows them.
struct segment {
	std::string type, line;
	long address, file, memory, align;
	bool writable, executable;
};

std::vector<segment> segments()
{
	spawn s;
	s.path = READELF;
	s.argv = {READELF, "-lW", program};
	result r = run(s);
	EXPECT_EQ(ended(r), "exit 0") << r.err;
	// Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align; Flg is "R E", "RW" ...
	static const std::regex header(
		R"(^\s+(\w+)\s+0x\S+\s+(0x\S+)\s+0x\S+\s+(0x\S+)\s+(0x\S+)\s+(.+?)\s+(0x\S+)$)");
	std::vector<segment> all;
	std::istringstream in(r.out);
	std::smatch m;
	for (std::string l; std::getline(in, l);) {
		if (!std::regex_search(l, m, header))
			continue;
		std::string flags = m[5];
		auto hex = [&](int i) { return std::stol(m[i], nullptr, 16); };
		all.push_back({m[1], l, hex(2), hex(3), hex(4), hex(6), flags.find('W') != std::string::npos,
			       flags.find('E') != std::string::npos});
	}
	EXPECT_FALSE(all.empty()) << "no program header read in\n" << r.out;
	return all;
}

TEST(binary, no_wx_segment_and_no_executable_stack)
{
	need(READELF, "binutils");
	bool stack = false;
	for (const segment &g : segments()) {
		EXPECT_FALSE(g.writable && g.executable) << "writable and executable: " << g.line;
		if (g.type == "GNU_STACK") {
			stack = true;
			EXPECT_FALSE(g.executable) << "executable stack: " << g.line;
		}
	}
	EXPECT_TRUE(stack) << "no GNU_STACK header, so the stack would be executable";
}

// The writable segment is .bss alone, a fresh page rather than a copy of
// one from the file; and no stack size is asked for, since musl would
// then write its default stack size, which that layout keeps read-only.
//
// But for what musl's start-up writes on some platforms, initialised
// data that cannot be read-only (platforms/list says what): there that is
// the whole file part.
long file_part_written_at_start()
{
	return start_up_written;
}

TEST(binary, writable_segment_has_no_file_part)
{
	need(READELF, "binutils");
	int writable = 0;
	for (const segment &g : segments()) {
		if (g.type == "LOAD" && g.writable) {
			writable++;
			EXPECT_EQ(g.file, file_part_written_at_start())
				<< "the writable segment's part in the file: " << g.line;
		}
		if (g.type == "GNU_STACK") {
			EXPECT_EQ(g.memory, 0) << "a stack size is asked for: " << g.line;
		}
	}
	EXPECT_EQ(writable, 1);
}

// It starts on a page boundary, for the largest page the platform has
// (the segment's alignment): a kernel before 6.7 would otherwise map the
// file's page there and copy it, whatever the headers say of the file
// part.
TEST(binary, writable_segment_starts_on_a_page_of_its_own)
{
	need(READELF, "binutils");
	for (const segment &g : segments()) {
		if (g.type != "LOAD" || !g.writable)
			continue;
		EXPECT_GE(g.align, 4096) << g.line;
		EXPECT_EQ(g.address % std::max(g.align, 1L), 0) << "it starts inside a page: " << g.line;
	}
}

// The waiting path too: with poll refused, the full pipe is waited on
// by the back-off's sleeps, and the line goes out once it is drained.
struct baseline_run {
	const char *name;
	bool full;
};

const baseline_run baseline_runs[] = {{"plain", false}, {"waiting_on_a_full_pipe", true}};

class baseline_cpu : public testing::TestWithParam<baseline_run> {};

TEST_P(baseline_cpu, line_and_exit_0)
{
	if (!emulator.empty())
		GTEST_SKIP() << "under qemu-user, every test there runs on its platform's oldest CPU";
	// Where this driver runs under qemu-user, the host's qemu-user runs
	// under it: the plain run shows the oldest CPU still.
	if (GetParam().full)
		SKIP_UNDER_EMULATOR("the filter would hold qemu's own calls");
	need(QEMU, "qemu-user");
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	make_nonblocking(p[1]);
	size_t filled = GetParam().full ? fill(p[1]) : 0;
	spawn s;
	s.path = QEMU;
	s.argv = {QEMU, "-cpu", QEMU_CPU, program};
	s.out = p[1];
	if (GetParam().full)
		s.setup = poll_denied;
	child c = start(s);
	close(p[1]);
	if (GetParam().full)
		usleep(300000); // long enough for several sleeps
	std::string got = drain(p[0], 30);
	close(p[0]);
	result r = finish(c, 30);
	EXPECT_EQ(got.substr(std::min(filled, got.size())), line);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(binary, baseline_cpu, testing::ValuesIn(baseline_runs),
			 name_of<baseline_run>);

} // namespace

// The children must get exactly the descriptors we give them, so our own
// 0, 1 and 2 have to be taken: else a pipe could land on one of them.
static const bool std_streams_taken = [] {
	for (int fd = 0; fd < 3; fd++)
		if (fcntl(fd, F_GETFD) < 0)
			open("/dev/null", O_RDWR);
	return true;
}();
