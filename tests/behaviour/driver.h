// Small helpers that the test suite and the benchmark share: both start
// programs, time them and read what they leave behind.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Seconds on the monotonic clock.
inline double now()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

// An argv or envp for execve; the strings must outlive it.
inline std::vector<char *> cstrings(const std::vector<std::string> &v)
{
	std::vector<char *> c;
	for (auto &s : v)
		c.push_back(const_cast<char *>(s.c_str()));
	c.push_back(nullptr);
	return c;
}

// The whole content of a file; empty if it cannot be read.
inline std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// A directory that this process makes for itself in $TMPDIR (or /tmp),
// mode 0700, so that no one else can put a file or a link in it; it goes,
// with all in it, when the process exits.
struct scratch_dir {
	std::string path;
	pid_t owner = getpid();

	scratch_dir()
	{
		const char *tmp = getenv("TMPDIR");
		path = std::string(tmp && *tmp ? tmp : "/tmp") + "/coucou.XXXXXX";
		if (!mkdtemp(path.data()))
			path = "/nonexistent/coucou"; // every use then fails, naming it
	}

	~scratch_dir()
	{
		if (getpid() != owner) // a forked child that exits without exec
			return;
		nftw(path.c_str(), [](const char *f, const struct stat *, int, FTW *) { return remove(f); },
		     16, FTW_DEPTH | FTW_PHYS);
	}
};

// A path of our own in that directory, not there yet.
inline std::string scratch(const char *name)
{
	static scratch_dir dir;
	std::string path = dir.path + "/" + name;
	unlink(path.c_str());
	return path;
}

// Where a link points; empty if it cannot be read.
inline std::string link_of(const std::string &path)
{
	char to[PATH_MAX];
	ssize_t n = readlink(path.c_str(), to, sizeof to);
	return n > 0 ? std::string(to, n) : "";
}

// Whether this process itself runs under an emulator, as on a machine of
// another architecture whose binfmt_misc hands every program to
// qemu-user: qemu answers for /proc/self/exe with the program it runs,
// but not for another process's, so that a child of ours, the same
// program, shows qemu's own binary there.  Asked once.
inline bool emulated()
{
	static const bool answer = [] {
		int hold[2];
		if (pipe2(hold, O_CLOEXEC) != 0)
			return false;
		pid_t pid = fork();
		if (pid == 0) { // waits until the parent has looked
			char byte;
			close(hold[1]);
			(void)!read(hold[0], &byte, 1);
			_exit(0);
		}
		close(hold[0]);
		std::string ours = link_of("/proc/self/exe");
		std::string its = pid > 0 ? link_of("/proc/" + std::to_string(pid) + "/exe") : "";
		close(hold[1]);
		if (pid > 0)
			waitpid(pid, nullptr, 0);
		return !its.empty() && its != ours;
	}();
	return answer;
}
