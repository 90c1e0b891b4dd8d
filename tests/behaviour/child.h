// What a user sees when coucou meets each situation on its standard
// streams: the bytes on stdout and stderr, and how the process ended.
// Every child is started by fork and exec, with its descriptors, signal
// dispositions, signal mask and limits set exactly, in a process group of
// its own.  Whatever it started (strace's tracee, unshare's program) is in
// that group too, and is killed with it once the child has ended or
// outlived its deadline; and the child dies with this process.
//
// This file starts and ends the children; each situation is a file of
// its own beside it.
#pragma once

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

// In the unnamed namespace of the file that includes it, with that
// file's tables of cases, which then print by their names (below).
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
// A platform's run (COUCOU_EMULATOR) registers only the rows that
// qemu-user can show (tests/platform-tests.cmake): one that meets this
// there was registered by mistake, and would skip on every run, so it
// fails, saying so.
#define SKIP_UNDER_EMULATOR(why)                                                                  \
	if (!emulator.empty() || emulated()) {                                                     \
		if (!emulator.empty())                                                             \
			GTEST_FAIL() << "under qemu-user, " << (why) << ": such a row is left out "  \
				     << "of the platforms' runs (not_under_qemu, "                  \
				     << "tests/platform-tests.cmake)";                               \
		GTEST_SKIP() << "under qemu-user, " << (why);                                      \
	}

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

inline child start(const spawn &s)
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
inline result finish(child &c, double seconds = 10)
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

inline result run(const spawn &s, double seconds = 10)
{
	child c = start(s);
	return finish(c, seconds);
}

// How the process ended, in the words of a shell user.
inline std::string ended(const result &r)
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
inline bool qemu_under_qemu()
{
	return !emulator.empty() && emulated();
}

// The CPU time that the tests allow is a real CPU's: in a virtual
// machine under emulation (the build for one says how much slower it
// is), every start costs several times as much.
#ifndef CPU_SLOWDOWN
#define CPU_SLOWDOWN 1
#endif

inline double cpu_seconds(const rusage &u)
{
	return (u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
		u.ru_stime.tv_usec / 1e6) /
	       CPU_SLOWDOWN;
}

inline void make_nonblocking(int fd)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Fills a pipe whose write end is non-blocking; returns how many bytes
// are now in it.
inline size_t fill(int fd)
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
inline std::string drain(int fd, double seconds = 10)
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

inline process process_of(pid_t pid)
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

inline void need(const char *tool, const char *package)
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

// The tmpfs holds its files in pages of the machine's kernel.
const size_t page = sysconf(_SC_PAGESIZE);

// The children must get exactly the descriptors we give them, so our own
// 0, 1 and 2 have to be taken: else a pipe could land on one of them.
inline const bool std_streams_taken = [] {
	for (int fd = 0; fd < 3; fd++)
		if (fcntl(fd, F_GETFD) < 0)
			open("/dev/null", O_RDWR);
	return true;
}();

} // namespace
