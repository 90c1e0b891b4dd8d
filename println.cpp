#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "println.h"

namespace {

// The reader has gone, and we die of it with SIGPIPE's default action,
// whatever disposition and mask our parent left us: both survive exec.
// As the first process of a PID namespace we cannot die of our own
// signal, and return: the failure is then told by the exit status.
void die_of_sigpipe()
{
	sigset_t set;

	signal(SIGPIPE, SIG_DFL);
	sigemptyset(&set);
	sigaddset(&set, SIGPIPE);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
	raise(SIGPIPE);
}

// The monotonic clock in nanoseconds, or -1 where it cannot be read: a
// call refused, or one that answers without filling in the time.  A plain
// system call, since musl's clock_gettime brings a vDSO look-up that is
// larger than the rest of the program; on a 32-bit platform it is the
// 32-bit call, which every kernel has.
#ifndef SYS_clock_gettime
#define SYS_clock_gettime SYS_clock_gettime32
#endif
long long monotonic()
{
	struct {
		long s, ns;
	} t = {0, -1};

	if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t) != 0 || t.ns < 0 || t.ns > 999999999)
		return -1;
	return t.s * 1000000000LL + t.ns;
}

// How long the clock saw pass since `from`, in nanoseconds, or -1
// where it cannot be read.
long long since(long long from)
{
	long long to = monotonic();

	return from < 0 || to < 0 ? -1 : to - from;
}

// A wait that took less than this did not wait: a refusal, or a stub
// that says it waited, takes far less, and the shortest wait asked for
// at least this; one cut short after this did wait, however much shorter
// than it was asked to be.
const long long at_once = 1000000; // ns

// Waits before the next try at a write that failed with EAGAIN (`full`)
// or EINTR, and says whether it did wait.  The descriptor is never made
// blocking: its open file description is shared with whoever started us.
//
// Where poll can wait, it does, for a second at most: a pipe, socket or
// terminal that has no room yet wakes us the moment it has, or the moment
// its reader goes.  A wake with room starts the back-off again, however
// many races for that room were lost before.  Where it cannot (poll is
// refused, as under RLIMIT_NOFILE 0 or in a sandbox; poll says "ready"
// while the write says full, as some FUSE and network files do; poll
// answers at once, as a sandbox's stub does; the clock cannot be read,
// below; the write was interrupted), we sleep: 1 ms, then twice as long
// each time, up to a second.  No wait is longer than that second, so
// that a descriptor that poll never calls ready is still tried once a
// second.
//
// A wait is what the clock saw, whatever the call answered: one that
// came back at once did not wait, and one cut short after real time
// passed (by a restore, say, which hides the time the process was away)
// did.  Where the clock cannot be read, nothing tells a wait from a
// stub's answer.  A poll that times out would prove nothing, so we do not
// poll but sleep; and a sleep that ends, or is cut short as by a
// restore, is believed for the first ten in a row only, about a second
// of real sleeps.  A stub, which ends every one at once, then fails the
// write at once, and real sleeps do after ten more tries a second apart
// (write_all), about 11 s after the first.
bool wait_for_room(int fd, bool full, unsigned &misses)
{
	const int cap = 1000; // ms
	pollfd w = {fd, POLLOUT, 0};
	long long from = monotonic();

	if (full && from >= 0 && poll(&w, 1, 0) == 0) {
		if (poll(&w, 1, cap) > 0) {
			misses = 0;
			return true;
		}
		if (since(from) >= at_once)
			return true;
		from = monotonic();
	}
	int ms = misses < 10 ? 1 << misses : cap;
	// No division: where the processor has none, it would bring one.
	timespec t = ms < cap ? timespec{0, ms * 1000000L} : timespec{cap / 1000, 0};
	int r = clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
	long long took = since(from);
	bool slept = took < 0 ? (r == 0 || r == EINTR) && misses < 10 : took >= at_once;
	misses += slept;
	return slept;
}

} // namespace

bool write_all(int fd, const char *p, size_t n)
{
	unsigned misses = 0; // sleeps in a row, since a write or a wake
	unsigned idle = 0;   // waits in a row that did not wait

	while (n > 0) {
		ssize_t r = write(fd, p, n);

		if (r > 0) {
			p += r;
			n -= r;
			misses = idle = 0;
			continue;
		}
		if (r == 0)
			return false;
		switch (errno) {
		case EINTR:
		case EAGAIN:
			// A few waits that do not wait are a stray wake or a
			// restore; ten in a row are a system that cannot wait.
			// The write after the tenth is the last: trying again
			// would spin.
			if (idle == 10)
				return false;
			idle = wait_for_room(fd, errno == EAGAIN, misses) ? 0 : idle + 1;
			continue;
		case EPIPE:
			die_of_sigpipe();
			return false;
		default:
			return false;
		}
	}
	return true;
}
