// Start-up cost of coucou beside its floors and its peers, from one run.
//
//   bench [--posix-spawn] [--rounds N] [--runs N] NAME=PATH ...
//
// Rows are known by NAME: coucou, the program judged; floor, the plain
// floor; floor-shaped-bss, a floor shaped like it (its layout, musl's
// start-up calls), the reference for its layout; floor-shaped-data, a
// floor shaped like any musl program.  Other rows are shown beside them;
// /bin/echo, /usr/bin/printf and busybox (if there is one) are added.
//
// A spawn is vfork, execve and wait4, with stdout and stderr on a
// /dev/null opened once: the cheapest way a shell or a build tool starts
// a program.  Every run is timed on its own; a round takes the median of
// its runs for each program, the programs in an order rotated every
// round, so that the machine's drift falls on all of them alike.  The
// figures are medians over the rounds: of the per-round time, of the
// per-round ratio to each floor, and of the per-round excess over the
// plain floor.  One core: the bench pinned to one CPU.  All cores: one
// spawner pinned to each CPU, all spawning the same program at once.
// A run that does not exit 0 stops the benchmark: it was not a start-up.
//
// A target on a ratio is met when every round meets it, missed when none
// does, and within noise otherwise; the lowest and highest round are shown.
//
// The other columns do not depend on the machine's load: instructions
// counted by callgrind under a fixed argv[0] and environment, system
// calls counted by strace, page faults, peak RSS and the smallest
// address-space limit read from the kernel.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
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

#include "../tests/behaviour/driver.h"

namespace {

// Every program runs in the same environment, that of a Debian user:
// start-up walks the environment, and glibc's programs load the locale.
char *const environment[] = {const_cast<char *>("PATH=/usr/local/bin:/usr/bin:/bin"),
			     const_cast<char *>("LANG=C.UTF-8"), nullptr};

struct program {
	std::string name;
	std::vector<std::string> argv;
	// Per round, one core and all cores: median µs per run.
	std::vector<double> one, all;
	long instructions = -1, syscalls = -1, faults = -1, rss = -1, size = -1, min_as = -1;

	program(std::string n, std::vector<std::string> a) : name(n), argv(a) {}
};

bool use_posix_spawn = false;
int null_fd = -1;

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<int> allowed_cpus()
{
	cpu_set_t set;
	std::vector<int> cpus;
	if (sched_getaffinity(0, sizeof set, &set) == 0)
		for (int c = 0; c < CPU_SETSIZE; c++)
			if (CPU_ISSET(c, &set))
				cpus.push_back(c);
	return cpus;
}

void pin(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	sched_setaffinity(0, sizeof set, &set);
}

// One spawn, timed from before vfork to after wait4; in seconds.
double spawn_once(char *const *argv, posix_spawn_file_actions_t *fa)
{
	double t0 = now();
	pid_t pid;
	if (use_posix_spawn) {
		if (posix_spawn(&pid, argv[0], fa, nullptr, argv, environment) != 0)
			pid = -1;
	} else {
		pid = vfork();
		if (pid == 0) {
			dup2(null_fd, 1);
			dup2(null_fd, 2);
			execve(argv[0], argv, environment);
			_exit(127);
		}
	}
	if (pid < 0) {
		perror(argv[0]);
		exit(1);
	}
	int status;
	while (wait4(pid, &status, 0, nullptr) < 0 && errno == EINTR)
		;
	double t = now() - t0;
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		if (WIFSIGNALED(status))
			std::fprintf(stderr, "bench: %s was killed by signal %d\n", argv[0], WTERMSIG(status));
		else
			std::fprintf(stderr, "bench: %s exited %d\n", argv[0], WEXITSTATUS(status));
		exit(1);
	}
	return t;
}

// `runs` spawns of a program, each timed, into `times` (µs).
void spawn_many(const program &p, int runs, double *times)
{
	auto argv = cstrings(p.argv);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
	for (int i = 0; i < runs; i++)
		times[i] = spawn_once(argv.data(), &fa) * 1e6;
	posix_spawn_file_actions_destroy(&fa);
}

// The median µs per run of `runs` spawns on this one CPU.
double one_core(const program &p, int runs)
{
	std::vector<double> t(runs);
	spawn_many(p, runs, t.data());
	return median(t);
}

// The median µs per run while one spawner on each CPU spawns `runs`
// times at once; the spawners wait for each other before they start.
double all_cores(const program &p, int runs, const std::vector<int> &cpus)
{
	size_t n = cpus.size() * runs;
	auto *t = static_cast<double *>(
		mmap(nullptr, n * sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	int go[2];
	if (t == MAP_FAILED || pipe(go) < 0) {
		perror("all cores");
		exit(1);
	}
	std::vector<pid_t> spawners;
	for (size_t i = 0; i < cpus.size(); i++) {
		pid_t pid = fork();
		if (pid == 0) {
			pin(cpus[i]);
			close(go[1]);
			char c;
			read(go[0], &c, 1); // returns once every spawner is there
			spawn_many(p, runs, t + i * runs);
			_exit(0);
		}
		spawners.push_back(pid);
	}
	close(go[0]);
	close(go[1]);
	bool failed = false;
	for (pid_t pid : spawners) {
		int status;
		waitpid(pid, &status, 0);
		failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
	}
	if (failed)
		exit(1); // a spawner has said why
	std::vector<double> v(t, t + n);
	munmap(t, n * sizeof(double));
	return median(v);
}

// Runs a command with stdout and stderr on files; returns its wait status.
int run(const std::vector<std::string> &argv, const char *out, const char *err,
	rusage *usage = nullptr, long as_limit = 0, const char *dir = nullptr)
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
		if (dir && chdir(dir) < 0)
			_exit(126);
		execve(args[0], args.data(), environment);
		_exit(127);
	}
	int status = -1;
	rusage u;
	wait4(pid, &status, 0, usage ? usage : &u);
	return status;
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

std::string basename_of(const std::string &path)
{
	return path.substr(path.rfind('/') + 1);
}

// musl walks argv[0] and the environment at start-up, so the count is
// taken with the program called ./NAME from a directory of links: the
// same wherever the tree is checked out.
long instructions(const program &p)
{
	std::string dir = scratch("links"), name = basename_of(p.argv[0]);
	mkdir(dir.c_str(), 0700);
	std::string link = dir + "/" + name;
	unlink(link.c_str());
	if (symlink(p.argv[0].c_str(), link.c_str()) < 0)
		return -1;
	std::vector<std::string> argv = {which("valgrind"), "--tool=callgrind",
					 "--callgrind-out-file=/dev/null", "./" + name};
	argv.insert(argv.end(), p.argv.begin() + 1, p.argv.end());
	std::string err = scratch("callgrind");
	run(argv, "/dev/null", err.c_str(), nullptr, 0, dir.c_str());
	unlink(link.c_str());
	rmdir(dir.c_str());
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
		dup2(null_fd, 1);
		dup2(null_fd, 2);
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

std::string fmt(const char *f, double v)
{
	char b[64];
	std::snprintf(b, sizeof b, f, v);
	return b;
}

// Per round, a over b.
std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b)
{
	std::vector<double> r;
	for (size_t i = 0; i < a.size() && i < b.size(); i++)
		r.push_back(a[i] / b[i]);
	return r;
}

std::vector<double> excess(const std::vector<double> &a, const std::vector<double> &b)
{
	std::vector<double> r;
	for (size_t i = 0; i < a.size() && i < b.size(); i++)
		r.push_back(a[i] - b[i]);
	return r;
}

// The median of per-round figures, and the lowest and highest round.
struct spread {
	double min, med, max;
	explicit spread(const std::vector<double> &v)
		: min(v.empty() ? 0 : *std::min_element(v.begin(), v.end())), med(median(v)),
		  max(v.empty() ? 0 : *std::max_element(v.begin(), v.end()))
	{
	}
	std::string str(const char *f) const
	{
		return fmt(f, med) + " (" + fmt(f, min) + " to " + fmt(f, max) + ")";
	}
};

void target(const std::string &what, const char *verdict, const std::string &figure)
{
	std::printf("  %-40s %-30s %s\n", what.c_str(), figure.c_str(), verdict);
}

void target(const std::string &what, bool met, const std::string &figure)
{
	target(what, met ? "met" : "MISSED", figure);
}

// Per-round ratios against a limit: at most (below) or at least.
void target(const std::string &what, const spread &r, double limit, bool below)
{
	bool all = below ? r.max <= limit : r.min >= limit;
	bool none = below ? r.min > limit : r.max < limit;
	target(what, all ? "met" : none ? "MISSED" : "within noise", r.str("%.3f") + " x");
}

// The row called `name`.
program &row(std::vector<program> &progs, const std::string &name)
{
	for (auto &p : progs)
		if (p.name == name)
			return p;
	std::fprintf(stderr, "bench: no row called %s\n", name.c_str());
	exit(2);
}

void usage()
{
	std::fprintf(stderr, "usage: bench [--posix-spawn] [--rounds N] [--runs N] NAME=PATH ...\n"
			     "  (with coucou, floor, floor-shaped-bss and floor-shaped-data among them)\n");
	exit(2);
}

} // namespace

int main(int argc, char **argv)
{
	int rounds = 21, runs = 400, loaded_runs = 100;
	std::vector<program> progs;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--posix-spawn")
			use_posix_spawn = true;
		else if (a == "--rounds" && i + 1 < argc)
			rounds = std::atoi(argv[++i]);
		else if (a == "--runs" && i + 1 < argc)
			runs = std::atoi(argv[++i]);
		else if (a.find('=') != std::string::npos) {
			char *real = realpath(a.substr(a.find('=') + 1).c_str(), nullptr);
			if (!real) {
				perror(argv[i]);
				return 1;
			}
			progs.push_back({a.substr(0, a.find('=')), {real}});
			free(real);
		} else
			usage();
	}
	if (rounds < 1 || runs < 1)
		usage();
	progs.push_back({"/bin/echo coucou", {"/bin/echo", "coucou"}});
	progs.push_back({"/usr/bin/printf 'coucou\\n'", {"/usr/bin/printf", "coucou\\n"}});
	std::string busybox = which("busybox");
	if (!busybox.empty())
		progs.push_back({"busybox echo coucou", {busybox, "echo", "coucou"}});
	// References into progs, which grows no more.
	program &coucou = row(progs, "coucou"), &floor = row(progs, "floor");
	program &shaped_bss = row(progs, "floor-shaped-bss"), &shaped_data = row(progs, "floor-shaped-data");
	program &echo = row(progs, "/bin/echo coucou");

	null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
	std::vector<int> cpus = allowed_cpus();
	int cpu = cpus.empty() ? 0 : cpus.back();

	std::printf("%s\n", machine().c_str());
	std::printf("spawn: %s; stdout on /dev/null; environment:",
		    use_posix_spawn ? "posix_spawn (glibc)" : "vfork + execve + wait4");
	for (char *const *e = environment; *e; e++)
		std::printf(" %s", *e);
	std::printf("\none core: CPU %d, %d rounds x %d runs; all cores: %zu spawners, %d rounds x %d runs each\n",
		    cpu, rounds, runs, cpus.size(), rounds, loaded_runs);
	std::fflush(stdout);

	pin(cpu);
	for (auto &p : progs)
		one_core(p, runs / 4); // warm the caches
	for (int r = 0; r < rounds; r++)
		for (size_t k = 0; k < progs.size(); k++) {
			program &p = progs[(k + r) % progs.size()];
			p.one.push_back(one_core(p, runs));
		}
	for (int r = 0; r < rounds; r++)
		for (size_t k = 0; k < progs.size(); k++) {
			program &p = progs[(k + r) % progs.size()];
			p.all.push_back(all_cores(p, loaded_runs, cpus));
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

	std::printf("\n%-30s %-23s %-23s\n", "", "one core", "all cores");
	std::printf("%-30s %7s %7s %7s %7s %7s %7s %6s %6s %5s %5s %6s %5s\n", "program", "us/run",
		    "x floor", "x shape", "us/run", "x floor", "x shape", "instr", "calls", "flts",
		    "RSS K", "file B", "AS K");
	for (auto &p : progs)
		std::printf("%-30s %7.1f %7.3f %7.3f %7.1f %7.3f %7.3f %6s %6s %5s %5s %6s %5s\n",
			    p.name.c_str(), median(p.one), median(ratios(p.one, floor.one)),
			    median(ratios(p.one, shaped_bss.one)), median(p.all),
			    median(ratios(p.all, floor.all)), median(ratios(p.all, shaped_bss.all)),
			    col(p.instructions).c_str(), col(p.syscalls).c_str(), col(p.faults).c_str(),
			    col(p.rss).c_str(), col(p.size).c_str(),
			    p.min_as < 0 ? "-" : std::to_string(p.min_as / 1024).c_str());

	std::printf("\n%s over the plain floor: %s us on one core, %s us on all cores\n",
		    coucou.name.c_str(), spread(excess(coucou.one, floor.one)).str("%.1f").c_str(),
		    spread(excess(coucou.all, floor.all)).str("%.1f").c_str());
	for (program *p : {&floor, &shaped_bss, &shaped_data})
		std::printf("%s to %s: %s x on one core, %s x on all cores\n", coucou.name.c_str(),
			    p->name.c_str(), spread(ratios(coucou.one, p->one)).str("%.3f").c_str(),
			    spread(ratios(coucou.all, p->all)).str("%.3f").c_str());
	std::printf("targets for %s (median, lowest to highest round):\n", coucou.name.c_str());
	target("one core: <= 1.01 x " + shaped_data.name, spread(ratios(coucou.one, shaped_data.one)), 1.01,
	       true);
	target("all cores: <= 1.01 x " + shaped_data.name, spread(ratios(coucou.all, shaped_data.all)), 1.01,
	       true);
	target(">= 6 x faster than " + echo.name, spread(ratios(echo.one, coucou.one)), 6, false);
	target("<= 800 user-space instructions", coucou.instructions >= 0 && coucou.instructions <= 800,
	       col(coucou.instructions));
	target("5 system calls", coucou.syscalls == 5, col(coucou.syscalls));
	target("file <= 8 KiB", coucou.size >= 0 && coucou.size <= 8192, col(coucou.size) + " B");
	return 0;
}
