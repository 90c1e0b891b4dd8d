// The output layer on its own: how operands become one line, and how
// write_all waits, with the system's answers scripted.

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../behaviour/driver.h"
#include "println.h"

// The test links println.cpp with write, poll, clock_nanosleep and
// syscall wrapped: while a script plays, they answer from it, the first
// three are logged, and syscall reads the script's clock; otherwise they
// are the real calls.  The clock moves only by what a poll or a sleep
// took: by default a poll that times out or a sleep that ends took the
// whole time asked, and any other answer none.  A clock that cannot be
// read is refused, or answers 0 with the time left as it was, or with
// nanoseconds out of range.
struct reply {
	long value;
	int error = 0;
	double took = -1; // ms
};

enum clock_answer { readable, refused_clock, stubbed_clock, nanoseconds_over };

struct script {
	std::deque<reply> writes, polls, sleeps;
	clock_answer clock = readable;
	std::vector<std::string> calls;
	double ms = 0; // the clock
};

static script *playing;

static long answer(std::deque<reply> &replies, long otherwise, const std::string &call, double asked = 0)
{
	reply r = {otherwise};
	if (!replies.empty()) {
		r = replies.front();
		replies.pop_front();
	}
	playing->calls.push_back(call + " = " + std::to_string(r.value));
	playing->ms += r.took >= 0 ? r.took : r.value == 0 ? asked : 0;
	errno = r.error;
	return r.value;
}

extern "C" {
ssize_t __real_write(int, const void *, size_t);
int __real_poll(pollfd *, nfds_t, int);
int __real_clock_nanosleep(clockid_t, int, const timespec *, timespec *);
long __real_syscall(long, ...);

ssize_t __wrap_write(int fd, const void *p, size_t n)
{
	if (!playing)
		return __real_write(fd, p, n);
	return answer(playing->writes, n, "write(" + std::to_string(n) + ")");
}

// A poll for room on stdout shows as poll(TIMEOUT), any other as what it asks.
int __wrap_poll(pollfd *fds, nfds_t n, int ms)
{
	if (!playing)
		return __real_poll(fds, n, ms);
	std::string asked = std::to_string(ms);
	if (n != 1 || fds[0].fd != 1 || fds[0].events != POLLOUT)
		asked = "nfds " + std::to_string(n) + ", fd " + std::to_string(fds[0].fd) + ", events " +
			std::to_string(fds[0].events) + ", " + asked;
	return answer(playing->polls, 1, "poll(" + asked + ")", ms);
}

// A sleep for a time on the monotonic clock shows as sleep(MS), any
// other as what it asks.  clock_nanosleep gives its error as its value.
int __wrap_clock_nanosleep(clockid_t clock, int flags, const timespec *t, timespec *left)
{
	if (!playing)
		return __real_clock_nanosleep(clock, flags, t, left);
	double ms = t->tv_sec * 1000 + t->tv_nsec / 1e6;
	std::string asked = std::to_string(t->tv_sec * 1000 + t->tv_nsec / 1000000);
	if (t->tv_nsec % 1000000 != 0)
		asked += " ms and " + std::to_string(t->tv_nsec % 1000000) + " ns";
	if (clock != CLOCK_MONOTONIC || flags != 0)
		asked = "clock " + std::to_string(clock) + ", flags " + std::to_string(flags) + ", " + asked;
	return answer(playing->sleeps, 0, "sleep(" + asked + ")", ms);
}

// The monotonic clock, as the kernel's timespec; any other call as it is.
long __wrap_syscall(long nr, long a, long b, long c, long d, long e, long f)
{
	if (!playing || nr != SYS_clock_gettime)
		return __real_syscall(nr, a, b, c, d, e, f);
	if (playing->clock == refused_clock || a != CLOCK_MONOTONIC) {
		errno = a != CLOCK_MONOTONIC ? EINVAL : EPERM;
		return -1;
	}
	long ns = lround(playing->ms * 1e6);
	long *t = reinterpret_cast<long *>(b);
	if (playing->clock == nanoseconds_over) {
		t[0] = 1000;
		t[1] = 1000000000;
	} else if (playing->clock == readable) {
		t[0] = 1000 + ns / 1000000000; // any origin will do
		t[1] = ns % 1000000000;
	}
	return 0;
}
}

// LeakSanitizer looks for leaks at exit with the other threads stopped
// by ptrace, which qemu-user does not have, so that every run would fail
// there, even the listing of the tests: under qemu it is off, and says so.
extern "C" int __lsan_is_turned_off()
{
	if (!emulated())
		return 0;
	fputs("println_test: under qemu-user, which has no ptrace, LeakSanitizer is off\n", stderr);
	return 1;
}

namespace {

// What a call writes to standard output, caught in a pipe.
std::string printed(const std::function<bool()> &call)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) < 0)
		return "pipe failed";
	int saved = dup(1);
	dup2(p[1], 1);
	bool ok = call();
	dup2(saved, 1);
	close(saved);
	close(p[1]);
	std::string got;
	char buf[256];
	for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
		got.append(buf, n);
	close(p[0]);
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
	{"several arrays without a NUL, and the blanks between them",
	 [] {
		 const char a[2] = {'h', 'i'}, b[3] = {'y', 'o', 'u'};
		 return println(a, b, a);
	 },
	 "hi you hi\n"},
};

TEST(println, composes_the_line)
{
	for (const composition &c : compositions) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(printed(c.call), c.line);
	}
}

// --- write_all, against scripted answers. ---

const reply eagain = {-1, EAGAIN}, eintr = {-1, EINTR}, refused = {-1, EPERM};
// A call that answers at once, as if it had waited: a sandbox's stub.
const reply at_once = {0, 0, 0};

struct situation {
	const char *name;
	std::deque<reply> writes, polls, sleeps;
	bool ok;
	std::vector<std::string> calls;
	clock_answer clock = readable;
};

// The calls of a write that keeps failing while poll says there is
// room (or, where the clock cannot be read, with no poll): a sleep of
// each length in turn, then the line.
std::vector<std::string> backing_off(std::initializer_list<int> ms, bool poll = true)
{
	std::vector<std::string> calls;
	for (int m : ms) {
		calls.push_back("write(7) = -1");
		if (poll)
			calls.push_back("poll(0) = 1");
		calls.push_back("sleep(" + std::to_string(m) + ") = 0");
	}
	calls.push_back("write(7) = 7");
	return calls;
}

// The same calls `times` times over, and then `last`.
std::vector<std::string> again(int times, std::vector<std::string> calls,
			       std::vector<std::string> last = {})
{
	std::vector<std::string> all;
	while (times-- > 0)
		all.insert(all.end(), calls.begin(), calls.end());
	all.insert(all.end(), last.begin(), last.end());
	return all;
}

// The back-off's first ten sleeps, 1 ms to 512 ms, while poll says there
// is room (or with no poll).
std::vector<std::string> first_ten(bool poll = true)
{
	std::vector<std::string> calls = backing_off({1, 2, 4, 8, 16, 32, 64, 128, 256, 512}, poll);
	calls.pop_back();
	return calls;
}

std::deque<reply> replies(int times, reply r) { return std::deque<reply>(times, r); }

const situation situations[] = {
	{"a partial write starts the back-off again",
	 {eagain, eagain, {3}, eagain},
	 {{1}, {1}, {1}},
	 {},
	 true,
	 {"write(7) = -1", "poll(0) = 1", "sleep(1) = 0", "write(7) = -1", "poll(0) = 1",
	  "sleep(2) = 0", "write(7) = 3", "write(4) = -1", "poll(0) = 1", "sleep(1) = 0",
	  "write(4) = 4"}},
	{"a wake with room starts the back-off again",
	 {eagain, eagain, eagain, eagain},
	 {{1}, {1}, {0}, {1}, {1}},
	 {},
	 true,
	 {"write(7) = -1", "poll(0) = 1", "sleep(1) = 0", "write(7) = -1", "poll(0) = 1",
	  "sleep(2) = 0", "write(7) = -1", "poll(0) = 0", "poll(1000) = 1", "write(7) = -1",
	  "poll(0) = 1", "sleep(1) = 0", "write(7) = 7"}},
	{"a poll that times out is no wake",
	 {eagain, eagain, eagain},
	 {{1}, {0}, {0}, {1}},
	 {},
	 true,
	 {"write(7) = -1", "poll(0) = 1", "sleep(1) = 0", "write(7) = -1", "poll(0) = 0",
	  "poll(1000) = 0", "write(7) = -1", "poll(0) = 1", "sleep(2) = 0", "write(7) = 7"}},
	{"a poll that fails while waiting, a sleep instead",
	 {eagain},
	 {{0}, refused},
	 {},
	 true,
	 {"write(7) = -1", "poll(0) = 0", "poll(1000) = -1", "sleep(1) = 0", "write(7) = 7"}},
	{"a poll that times out at once did not wait: a sleep instead",
	 {eagain},
	 {{0}, at_once},
	 {},
	 true,
	 {"write(7) = -1", "poll(0) = 0", "poll(1000) = 0", "sleep(1) = 0", "write(7) = 7"}},
	{"an interrupted write sleeps, and is tried again",
	 {eintr, eintr},
	 {},
	 {},
	 true,
	 {"write(7) = -1", "sleep(1) = 0", "write(7) = -1", "sleep(2) = 0", "write(7) = 7"}},
	{"the sleeps double up to a second, and stay there",
	 std::deque<reply>(13, eagain),
	 std::deque<reply>(13, {1}),
	 {},
	 true,
	 backing_off({1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000, 1000, 1000})},
	{"a sleep cut short at once did not wait: the next is as long, and the line goes out",
	 {eagain, eagain},
	 {refused, refused},
	 {{EINTR, 0, 0}},
	 true,
	 {"write(7) = -1", "poll(0) = -1", "sleep(1) = 4", "write(7) = -1", "poll(0) = -1",
	  "sleep(1) = 0", "write(7) = 7"}},
	{"a sleep cut short within a millisecond did not wait; one cut short at a millisecond did",
	 {eagain, eagain, eagain},
	 {refused, refused, refused},
	 {{EINTR, 0, 0.9}, {EINTR, 0, 1}},
	 true,
	 {"write(7) = -1", "poll(0) = -1", "sleep(1) = 4", "write(7) = -1", "poll(0) = -1",
	  "sleep(1) = 4", "write(7) = -1", "poll(0) = -1", "sleep(2) = 0", "write(7) = 7"}},
	{"second-long sleeps each cut short after 30 ms, as by restores, waited: the line goes out",
	 replies(22, eagain),
	 replies(22, {1}),
	 [] {
		 std::deque<reply> r(10, {0});
		 r.insert(r.end(), 12, {EINTR, 0, 30});
		 return r;
	 }(),
	 true,
	 again(1, first_ten(), again(12, {"write(7) = -1", "poll(0) = 1", "sleep(1000) = 4"}, {"write(7) = 7"}))},
	{"a poll cut short after real time waited: the write is tried again, and poll waits again",
	 {eagain, eagain},
	 {{0}, {-1, EINTR, 30}, {0}, {1}},
	 {},
	 true,
	 {"write(7) = -1", "poll(0) = 0", "poll(1000) = -1", "write(7) = -1", "poll(0) = 0",
	  "poll(1000) = 1", "write(7) = 7"}},
	{"nine tries that find no wait, then one that waits: the line goes out",
	 replies(10, eagain),
	 replies(10, refused),
	 replies(9, at_once),
	 true,
	 again(10, {"write(7) = -1", "poll(0) = -1", "sleep(1) = 0"}, {"write(7) = 7"})},
	{"sleeps that answer at once: ten more tries, then the write fails",
	 replies(11, eagain),
	 replies(10, refused),
	 replies(10, at_once),
	 false,
	 again(10, {"write(7) = -1", "poll(0) = -1", "sleep(1) = 0"}, {"write(7) = -1"})},
	{"poll and sleep both answer at once: ten more tries, then the write fails",
	 replies(11, eagain),
	 replies(20, at_once),
	 replies(10, at_once),
	 false,
	 again(10, {"write(7) = -1", "poll(0) = 0", "poll(1000) = 0", "sleep(1) = 0"}, {"write(7) = -1"})},
	{"every sleep cut short at once: ten more tries, then the write fails",
	 replies(11, eagain),
	 replies(10, refused),
	 replies(10, {EINTR}),
	 false,
	 again(10, {"write(7) = -1", "poll(0) = -1", "sleep(1) = 4"}, {"write(7) = -1"})},
	{"neither poll nor a sleep: ten more tries, then the write fails",
	 replies(11, eagain),
	 replies(10, refused),
	 replies(10, {ENOSYS}),
	 false,
	 again(10, {"write(7) = -1", "poll(0) = -1", "sleep(1) = 38"}, {"write(7) = -1"})},
	{"interrupted, and no sleep to be had: ten more tries, then the write fails",
	 replies(11, eintr),
	 {},
	 replies(10, {EPERM}),
	 false,
	 again(10, {"write(7) = -1", "sleep(1) = 1"}, {"write(7) = -1"})},
	{"no clock: no poll, whose timeout would prove nothing, but sleeps, whose end is believed",
	 {eagain, eagain, eagain},
	 {{0}, {0}, {0}},
	 {at_once, at_once},
	 true,
	 backing_off({1, 2, 4}, false),
	 refused_clock},
	{"no clock: a sleep cut short is believed as one that ended: the next is twice as long",
	 {eagain, eagain},
	 {},
	 {{EINTR}},
	 true,
	 {"write(7) = -1", "sleep(1) = 4", "write(7) = -1", "sleep(2) = 0", "write(7) = 7"},
	 refused_clock},
	{"no clock: ten sleeps in a row are believed, then ten more tries, and the write fails",
	 replies(21, eagain),
	 {},
	 {},
	 false,
	 again(1, first_ten(false), again(10, {"write(7) = -1", "sleep(1000) = 0"}, {"write(7) = -1"})),
	 refused_clock},
	{"no clock: room that comes in the last sleep takes the line",
	 replies(20, eagain),
	 {},
	 {},
	 true,
	 again(1, first_ten(false), again(10, {"write(7) = -1", "sleep(1000) = 0"}, {"write(7) = 7"})),
	 refused_clock},
	{"no clock: sleeps cut short and sleeps that end in turn, as restores between real sleeps, "
	 "are believed alike, ten in a row; then ten more tries, and the write fails",
	 replies(21, eagain),
	 {},
	 [] {
		 std::deque<reply> r;
		 for (int i = 0; i < 10; i++)
			 r.insert(r.end(), {{EINTR}, {0}});
		 return r;
	 }(),
	 false,
	 [] {
		 std::vector<std::string> calls;
		 for (int i = 0; i < 20; i++) {
			 std::string ms = std::to_string(i < 10 ? 1 << i : 1000);
			 calls.insert(calls.end(), {"write(7) = -1", "sleep(" + ms + ") = " + (i % 2 ? "0" : "4")});
		 }
		 calls.push_back("write(7) = -1");
		 return calls;
	 }(),
	 refused_clock},
	{"a clock that answers without the time cannot be read: a sleep's end is believed",
	 {eagain, eagain},
	 {},
	 {at_once, at_once},
	 true,
	 backing_off({1, 2}, false),
	 stubbed_clock},
	{"a clock whose nanoseconds are out of range cannot be read: a sleep's end is believed",
	 {eagain, eagain},
	 {},
	 {at_once, at_once},
	 true,
	 backing_off({1, 2}, false),
	 nanoseconds_over},
};

TEST(write_all, waits_as_the_system_answers)
{
	for (const situation &s : situations) {
		SCOPED_TRACE(s.name);
		script play = {s.writes, s.polls, s.sleeps, s.clock, {}};
		playing = &play;
		bool ok = write_all(1, "coucou\n", 7);
		playing = nullptr;
		EXPECT_EQ(ok, s.ok);
		EXPECT_EQ(play.calls, s.calls);
	}
}

} // namespace
