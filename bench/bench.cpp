// Start-up cost of coucou beside its floor and its peers, from one run.
//
//   bench COUCOU FLOOR GLIBC_BUILD [rounds [runs-per-round]]
//
// Time is taken in interleaved rounds (A B C ... A B C ...), so that the
// machine's drift falls on every row alike; each round spawns a program
// many times with stdout on /dev/null and waits for it.  The other
// columns do not depend on the machine's load: instructions counted by
// callgrind, system calls counted by strace, and page faults, peak RSS
// and the smallest address-space limit read from the kernel.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every program runs in the same environment, that of a Debian user:
// start-up walks the environment, and glibc's programs load the locale.
char *const environment[] = {const_cast<char *>("PATH=/usr/local/bin:/usr/bin:/bin"),
			     const_cast<char *>("LANG=C.UTF-8"), nullptr};

struct program {
	std::string name;
	std::vector<std::string> argv;
	std::vector<double> per_run;  // seconds, one per round
	std::vector<double> to_floor; // per round
	long instructions = -1, syscalls = -1, faults = -1, rss = -1, size = -1, min_as = -1;

	program(std::string n, std::vector<std::string> a) : name(n), argv(a) {}
};

double now()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<char *> cstrings(const std::vector<std::string> &v)
{
	std::vector<char *> c;
	for (auto &s : v)
		c.push_back(const_cast<char *>(s.c_str()));
	c.push_back(nullptr);
	return c;
}

// Runs a command with stdout and stderr on files; returns its wait status.
int run(const std::vector<std::string> &argv, const char *out, const char *err,
	rusage *usage = nullptr, long as_limit = 0)
{
	auto args = cstrings(argv);
	pid_t pid = fork();
	if (pid == 0) {
		int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int e = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(o, 1);
		dup2(e, 2);
		if (as_limit) {
			rlimit l = {rlim_t(as_limit), rlim_t(as_limit)};
			setrlimit(RLIMIT_AS, &l);
		}
		execve(args[0], args.data(), environment);
		_exit(127);
	}
	int status = -1;
	rusage u;
	wait4(pid, &status, 0, usage ? usage : &u);
	return status;
}

std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

std::string scratch(const char *what)
{
	return "/tmp/coucou-bench-" + std::to_string(getpid()) + "-" + what;
}

std::string which(const char *name)
{
	const char *path = getenv("PATH");
	std::stringstream dirs(path ? path : "/usr/bin:/bin");
	for (std::string d; std::getline(dirs, d, ':');) {
		std::string f = d + "/" + name;
		if (access(f.c_str(), X_OK) == 0)
			return f;
	}
	return "";
}

long instructions(const program &p)
{
	std::vector<std::string> argv = {which("valgrind"), "--tool=callgrind",
					 "--callgrind-out-file=/dev/null"};
	argv.insert(argv.end(), p.argv.begin(), p.argv.end());
	std::string err = scratch("callgrind");
	run(argv, "/dev/null", err.c_str());
	std::smatch m;
	std::string log = slurp(err);
	unlink(err.c_str());
	static const std::regex collected(R"(Collected : (\d+))");
	return std::regex_search(log, m, collected) ? std::stol(m[1]) : -1;
}

// Counted from a full trace rather than strace -c, which leaves out
// exit_group because it never returns.
long syscalls(const program &p)
{
	std::string log = scratch("strace");
	std::vector<std::string> argv = {which("strace"), "-f", "-qq", "-o", log};
	argv.insert(argv.end(), p.argv.begin(), p.argv.end());
	run(argv, "/dev/null", "/dev/null");
	std::istringstream trace(slurp(log));
	unlink(log.c_str());
	long calls = 0;
	for (std::string l; std::getline(trace, l);)
		calls += !l.empty() && l.find("resumed>") == std::string::npos &&
			 l.find("+++") == std::string::npos && l.find("---") == std::string::npos;
	return calls;
}

// The peak resident size of the program's own image, in KiB: its VmHWM,
// read while it is stopped on its way out.  getrusage's ru_maxrss will
// not do, as it keeps the high-water mark of the spawning process's
// memory from before the exec.
long peak_rss(const program &p)
{
	auto args = cstrings(p.argv);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		dup2(null, 2);
		ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
		raise(SIGSTOP);
		execve(args[0], args.data(), environment);
		_exit(127);
	}
	long hwm = -1;
	int status;
	waitpid(pid, &status, 0);
	ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
	ptrace(PTRACE_CONT, pid, nullptr, nullptr);
	while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
		int sig = WSTOPSIG(status), event = status >> 16;
		if (event == PTRACE_EVENT_EXIT) {
			std::istringstream st(slurp("/proc/" + std::to_string(pid) + "/status"));
			for (std::string l; std::getline(st, l);)
				if (l.rfind("VmHWM:", 0) == 0)
					hwm = std::stol(l.substr(6));
		}
		ptrace(PTRACE_CONT, pid, nullptr, event || sig == SIGTRAP ? nullptr : (void *)(long)sig);
	}
	return hwm;
}

// Minor page faults, as getrusage counts them, and peak RSS: the median
// of a few runs each.
void footprint(program &p)
{
	std::vector<double> faults, rss;
	for (int i = 0; i < 21; i++) {
		rusage u;
		run(p.argv, "/dev/null", "/dev/null", &u);
		faults.push_back(u.ru_minflt);
		rss.push_back(peak_rss(p));
	}
	p.faults = median(faults);
	p.rss = median(rss);
}

bool works_under(const program &p, long limit)
{
	std::string out = scratch("out");
	int status = run(p.argv, out.c_str(), "/dev/null", nullptr, limit);
	bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && slurp(out) == "coucou\n";
	unlink(out.c_str());
	return ok;
}

// The smallest RLIMIT_AS, to a page, under which the program still prints
// its line.
long min_address_space(const program &p)
{
	long lo = 4096, hi = 64L << 20;
	if (!works_under(p, hi))
		return -1;
	while (hi - lo > 4096) {
		long mid = (lo + hi) / 2 / 4096 * 4096;
		(works_under(p, mid) ? hi : lo) = mid;
	}
	return hi;
}

// One round for one program: `runs` spawns, each waited for.
double time_round(const program &p, int runs, posix_spawn_file_actions_t *fa)
{
	auto argv = cstrings(p.argv);
	double t0 = now();
	for (int i = 0; i < runs; i++) {
		pid_t pid;
		if (posix_spawn(&pid, argv[0], fa, nullptr, argv.data(), environment) != 0) {
			perror(argv[0]);
			exit(1);
		}
		int status;
		waitpid(pid, &status, 0);
	}
	return (now() - t0) / runs;
}

std::string machine()
{
	std::ifstream cpu("/proc/cpuinfo");
	std::string model = "unknown cpu";
	for (std::string l; std::getline(cpu, l);)
		if (l.rfind("model name", 0) == 0) {
			model = l.substr(l.find(':') + 2);
			break;
		}
	utsname u;
	uname(&u);
	char date[32];
	time_t t = time(nullptr);
	strftime(date, sizeof date, "%Y-%m-%d", gmtime(&t));
	return std::string(date) + ", " + model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
	       " cpus, Linux " + u.release;
}

std::string col(long v)
{
	return v < 0 ? "-" : std::to_string(v);
}

void target(const char *what, bool met, const std::string &figure)
{
	std::printf("  %-46s %-24s %s\n", what, figure.c_str(), met ? "met" : "MISSED");
}

std::string fmt(const char *f, double v)
{
	char b[64];
	std::snprintf(b, sizeof b, f, v);
	return b;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::fprintf(stderr, "usage: bench COUCOU FLOOR GLIBC_BUILD [rounds [runs]]\n");
		return 2;
	}
	int rounds = argc > 4 ? std::atoi(argv[4]) : 21;
	int runs = argc > 5 ? std::atoi(argv[5]) : 400;

	auto absolute = [](const char *path) {
		char *real = realpath(path, nullptr);
		if (!real) {
			perror(path);
			exit(1);
		}
		std::string s = real;
		free(real);
		return s;
	};
	std::vector<program> progs = {
		{"coucou", {absolute(argv[1])}},
		{"floor (write+exit)", {absolute(argv[2])}},
		{"coucou, static glibc", {absolute(argv[3])}},
		{"/bin/echo coucou", {"/bin/echo", "coucou"}},
		{"/usr/bin/printf 'coucou\\n'", {"/usr/bin/printf", "coucou\\n"}},
	};
	std::string busybox = which("busybox");
	if (!busybox.empty())
		progs.push_back({"busybox echo coucou", {busybox, "echo", "coucou"}});
	program &coucou = progs[0], &floor = progs[1], &echo = progs[3];

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);

	for (auto &p : progs)
		time_round(p, runs / 4, &fa); // warm the caches
	for (int r = 0; r < rounds; r++)
		for (auto &p : progs)
			p.per_run.push_back(time_round(p, runs, &fa));
	std::vector<double> echo_to_coucou;
	for (int r = 0; r < rounds; r++) {
		for (auto &p : progs)
			p.to_floor.push_back(p.per_run[r] / floor.per_run[r]);
		echo_to_coucou.push_back(echo.per_run[r] / coucou.per_run[r]);
	}

	for (auto &p : progs) {
		p.instructions = instructions(p);
		p.syscalls = syscalls(p);
		footprint(p);
		struct stat st;
		if (stat(p.argv[0].c_str(), &st) == 0)
			p.size = st.st_size;
		p.min_as = min_address_space(p);
	}

	std::printf("%s\n%d rounds x %d runs, interleaved; stdout on /dev/null; environment:",
		    machine().c_str(), rounds, runs);
	for (char *const *e = environment; *e; e++)
		std::printf(" %s", *e);
	std::printf("\n\n");
	std::printf("%-28s %9s %8s %13s %9s %7s %9s %10s %8s\n", "program", "us/run", "x floor",
		    "instructions", "syscalls", "faults", "RSS KiB", "file B", "min AS");
	for (auto &p : progs)
		std::printf("%-28s %9.1f %8.3f %13s %9s %7s %9s %10s %8s\n", p.name.c_str(),
			    median(p.per_run) * 1e6, median(p.to_floor), col(p.instructions).c_str(),
			    col(p.syscalls).c_str(), col(p.faults).c_str(), col(p.rss).c_str(),
			    col(p.size).c_str(),
			    p.min_as < 0 ? "-" : (std::to_string(p.min_as / 1024) + "K").c_str());

	double ratio = median(coucou.to_floor), faster = median(echo_to_coucou);
	std::printf("\ntargets for coucou:\n");
	target("time per run <= 1.05 x floor", ratio <= 1.05, fmt("%.3f x", ratio));
	target(">= 3.5 x faster than /bin/echo", faster >= 3.5, fmt("%.2f x", faster));
	target("<= 1000 user-space instructions", coucou.instructions >= 0 && coucou.instructions <= 1000,
	       col(coucou.instructions));
	target("<= 5 syscalls", coucou.syscalls >= 0 && coucou.syscalls <= 5, col(coucou.syscalls));
	target("file <= 8 KiB", coucou.size >= 0 && coucou.size <= 8192, col(coucou.size) + " B");
	target("minor faults <= floor + 4", coucou.faults <= floor.faults + 4,
	       col(coucou.faults) + " vs " + col(floor.faults));
	target("runs under a 512 KiB address-space limit", coucou.min_as > 0 && coucou.min_as <= 512 * 1024,
	       col(coucou.min_as / 1024) + " KiB");
	return 0;
}
