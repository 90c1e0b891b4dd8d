// coucou checkpointed with criu while it waits for room on a full
// non-blocking pipe, and restored, with the same pipe handed back to it:
// once, or several times in quick succession, in poll or, where poll is
// refused, in the sleep.  criu stops it, saves it and kills it; the
// restore brings it back with the wait that it was in cut short, in a
// time namespace that hides the time it was away.  After the drain the
// line arrives once, and it exits 0; a reader gone before the restore
// kills it with SIGPIPE.
//
// Run as root, with criu on the PATH and COUCOU naming the program;
// criu.sh runs it in a Debian whose criu can checkpoint on this kernel.

#include <sys/stat.h>

#include "../behaviour/child.h"
#include "../behaviour/seccomp.h"

namespace {

struct checkpoint_case {
	const char *name;
	bool poll_refused; // then it waits in the sleep
	int restores;
	int apart_ms; // between a restore and the next checkpoint
	bool reader_gone; // before the last restore
	const char *outcome;
};

const checkpoint_case cases[] = {
	{"in_poll_restored_once", false, 1, 0, false, "exit 0"},
	{"in_poll_restored_12_times_in_quick_succession", false, 12, 20, false, "exit 0"},
	{"in_the_sleep_restored_once", true, 1, 0, false, "exit 0"},
	{"in_the_sleep_restored_12_times_in_quick_succession", true, 12, 20, false, "exit 0"},
	{"in_poll_with_the_reader_gone_before_the_restore", false, 1, 0, true, "killed by SIGPIPE"},
	{"in_the_sleep_with_the_reader_gone_before_the_restore", true, 1, 0, true, "killed by SIGPIPE"},
};

// criu with these arguments, `keep` as its descriptor 3; its status, and
// what it said in `said`.
int criu(const std::vector<std::string> &args, int keep, std::string &said)
{
	std::string log = scratch("criu.log");
	std::vector<std::string> command = {"criu"};
	command.insert(command.end(), args.begin(), args.end());
	auto argv = cstrings(command);
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(fd, 1);
		dup2(fd, 2);
		if (keep >= 0)
			dup2(keep, 3);
		close_range(keep >= 0 ? 4 : 3, ~0U, 0);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	said = slurp(log);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The call that the process is in, as /proc/PID/syscall shows it: its
// number, or -1 where it is running or gone.
long in_call(pid_t pid)
{
	std::string s = slurp("/proc/" + std::to_string(pid) + "/syscall");
	return s.empty() || s.rfind("running", 0) == 0 ? -1 : atol(s.c_str());
}

struct checkpointed : testing::TestWithParam<checkpoint_case> {
	int ours = -1, theirs = -1;
	child c;

	void TearDown() override
	{
		if (c.pid > 0)
			finish(c, 0);
		for (int fd : {ours, theirs})
			if (fd >= 0)
				close(fd);
	}

	// Until the process is asleep in the call that it waits in, up to 5 s.
	// Where poll is refused it wakes between sleeps, so one reading decides.
	void until_waiting()
	{
		std::vector<rule> calls = GetParam().poll_refused ? sleeps(0) : polls(0);
		auto waits = [&](long call) {
			return std::any_of(calls.begin(), calls.end(), [call](rule r) { return r.nr == call; });
		};
		long call = in_call(c.pid);
		for (double deadline = now() + 5; !waits(call) && now() < deadline; call = in_call(c.pid))
			usleep(1000);
		ASSERT_TRUE(waits(call)) << "it is not waiting in " << (GetParam().poll_refused ? "the sleep" : "poll")
					 << ": /proc/PID/syscall says " << call;
	}
};

TEST_P(checkpointed, the_line_arrives_once_after_the_drain)
{
	const checkpoint_case &k = GetParam();
	prctl(PR_SET_CHILD_SUBREAPER, 1); // a restored process is ours again once criu leaves
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	ours = ends[0];
	theirs = ends[1];
	make_nonblocking(theirs);
	size_t filled = fill(theirs);
	struct stat pipe;
	ASSERT_EQ(fstat(theirs, &pipe), 0);

	spawn s;
	s.out = theirs;
	s.err = devnull;
	s.setup = [&k] {
		prctl(PR_SET_PDEATHSIG, 0); // else criu's leaving would kill the restored process
		if (k.poll_refused)
			poll_denied();
	};
	c = start(s);
	for (int i = 0; i < k.restores; i++) {
		SCOPED_TRACE("checkpoint " + std::to_string(i + 1));
		usleep(k.apart_ms * 1000);
		until_waiting();
		std::string images = scratch((std::string(k.name) + "." + std::to_string(i)).c_str()), said;
		ASSERT_EQ(mkdir(images.c_str(), 0700), 0);
		ASSERT_EQ(criu({"dump", "--tree", std::to_string(c.pid), "--images-dir", images, "--shell-job"}, -1,
			       said),
			  0)
			<< "criu dump:\n" << said;
		int status;
		ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
		ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "criu did not end it";
		if (k.reader_gone && i == k.restores - 1) {
			close(ours);
			ours = -1;
		}
		std::string inherit = "fd[3]:pipe:[" + std::to_string(pipe.st_ino) + "]";
		ASSERT_EQ(criu({"restore", "--images-dir", images, "--shell-job", "--restore-detached",
				"--inherit-fd", inherit},
			       theirs, said),
			  0)
			<< "criu restore:\n" << said;
		ASSERT_EQ(process_of(c.pid).state == "gone", false) << "the restored process is not there";
	}
	close(theirs);
	theirs = -1;
	std::string got = ours >= 0 ? drain(ours) : "";
	result r = finish(c);
	if (!k.reader_gone) {
		ASSERT_EQ(got.size(), filled + line.size()) << "the line did not arrive once";
		EXPECT_EQ(got.substr(filled), line);
	}
	EXPECT_EQ(ended(r), k.outcome);
}

INSTANTIATE_TEST_SUITE_P(stdout, checkpointed, testing::ValuesIn(cases), name_of<checkpoint_case>);

} // namespace
