#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "println.h"

namespace {

// The reader has gone, and we die of it as if we had never touched
// SIGPIPE.  Both a blocked mask and an ignored disposition survive exec,
// so the kernel's own signal may be pending or lost.  Unblock and raise
// it; if we are still here it was ignored, so restore the default action
// and raise it once more.
void die_of_sigpipe()
{
	sigset_t set;

	sigemptyset(&set);
	sigaddset(&set, SIGPIPE);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
	raise(SIGPIPE);
	signal(SIGPIPE, SIG_DFL);
	raise(SIGPIPE);
}

// A non-blocking descriptor is waited on, never made blocking: its open
// file description is shared with whoever started us.
bool wait_writable(int fd)
{
	pollfd p = {fd, POLLOUT, 0};

	while (poll(&p, 1, -1) < 0)
		if (errno != EINTR)
			return false;
	return true;
}

} // namespace

bool write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t r = write(fd, p, n);

		switch (r) {
		case -1:
			switch (errno) {
			case EINTR:
				continue;
			case EAGAIN:
				if (!wait_writable(fd))
					return false;
				continue;
			case EPIPE:
				die_of_sigpipe();
				return false;
			default:
				return false;
			}
		case 0:
			return false;
		default:
			p += r;
			n -= r;
		}
	}
	return true;
}
