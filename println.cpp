#include <errno.h>
#include <poll.h>
#include <signal.h>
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

// Waits before the next try at a write that failed with EAGAIN (`full`)
// or EINTR.  The descriptor is never made blocking: its open file
// description is shared with whoever started us.
//
// Where poll can wait, it does: a pipe, socket or terminal that has no
// room yet wakes us the moment it has, or the moment its reader goes.
// A wake with room starts the back-off again, however many races for
// that room were lost before.  Where it cannot (poll is refused, as under
// RLIMIT_NOFILE 0 or in a sandbox; poll says "ready" while the write
// says full, as some FUSE and network files do; the write was
// interrupted), we sleep: 1 ms, then twice as long each time, up to a
// second.  No wait is longer than that second, so that a descriptor that
// poll never calls ready is still tried once a second.  Where neither
// poll nor a sleep can be had, there is no way to wait without spinning,
// and the write fails.
//
// A sleep cut short by EINTR did not wait either.  We install no signal
// handler, so that is no signal of ours: a stop and continue, or a
// debugger attaching, makes the kernel restart the sleep instead.  It is
// a sandbox or a supervisor failing every sleep, and trying again would
// spin.
bool wait_for_room(int fd, bool full, unsigned &misses)
{
	const int cap = 1000; // ms
	pollfd w = {fd, POLLOUT, 0};

	if (full && poll(&w, 1, 0) == 0) {
		int r = poll(&w, 1, cap);
		if (r > 0)
			misses = 0;
		if (r >= 0)
			return true;
	}
	int ms = misses < 10 ? 1 << misses : cap;
	misses++;
	timespec t = {ms / 1000, ms % 1000 * 1000000L};
	return clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr) == 0;
}

} // namespace

bool write_all(int fd, const char *p, size_t n)
{
	unsigned misses = 0; // sleeps in a row, since a write or a wake

	while (n > 0) {
		ssize_t r = write(fd, p, n);

		if (r > 0) {
			p += r;
			n -= r;
			misses = 0;
			continue;
		}
		if (r == 0)
			return false;
		switch (errno) {
		case EINTR:
		case EAGAIN:
			if (!wait_for_room(fd, errno == EAGAIN, misses))
				return false;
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
