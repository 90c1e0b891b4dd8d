// Small helpers that the test suite and the benchmark share: both start
// programs, time them and read what they leave behind.
#pragma once

#include <stdlib.h>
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

// A path of our own in $TMPDIR (or /tmp), not there yet.
inline std::string scratch(const char *name)
{
	const char *dir = getenv("TMPDIR");
	std::string path = std::string(dir && *dir ? dir : "/tmp") + "/coucou-" +
			   std::to_string(getpid()) + "-" + name;
	unlink(path.c_str());
	return path;
}
