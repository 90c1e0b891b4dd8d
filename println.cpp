#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "println.h"

namespace {

// The reader has gone, and we die of it as if we had never touched
// SIGPIPE: an ignored disposition and a blocked mask both survive exec.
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

// A non-blocking descriptor is waited on, never made blocking: its open
// file description is shared with whoever started us.  poll wakes us the
// moment a pipe or socket has room.  But a file with no wait queue of its
// own is always "ready" to poll, poll may be denied us (RLIMIT_NOFILE at
// 0, a sandbox), and a broken file system may fail with EINTR for ever;
// so from the second try in a row that wrote nothing on, we also sleep:
// 1 ms, then twice as long each time, up to a second.  That is quick for
// a file stuck for a moment, and one call a second for one stuck for good.
void wait_for_room(int fd, bool full, unsigned misses)
{
	if (misses > 1) {
		long ms = misses < 12 ? 1L << (misses - 2) : 1000;
		timespec t = {ms / 1000, ms % 1000 * 1000000};
		clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
	}
	if (full) {
		pollfd w = {fd, POLLOUT, 0};
		poll(&w, 1, -1);
	}
}

} // namespace

bool write_all(int fd, const char *p, size_t n)
{
	unsigned misses = 0; // tries in a row that wrote nothing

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
			wait_for_room(fd, errno == EAGAIN, ++misses);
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
