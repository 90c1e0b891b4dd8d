// seccomp filters that the behaviour tests set in a child before exec:
// sandboxes, and the faults that they inject with strace, made instead
// by a filter where there is no strace (in a virtual machine), where
// every call of a kind fails with one error, or returns 0.
#pragma once

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

// Each call listed gets its action, all others `rest`.
struct rule {
	long nr;
	unsigned action;
};

inline void filter(const std::vector<rule> &rules, unsigned rest)
{
	std::vector<sock_filter> f;
	f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
	for (const rule &r : rules) {
		f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(r.nr), 0, 1));
		f.push_back(BPF_STMT(BPF_RET | BPF_K, r.action));
	}
	f.push_back(BPF_STMT(BPF_RET | BPF_K, rest));
	sock_fprog prog = {static_cast<unsigned short>(f.size()), f.data()};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
		_exit(126);
}

// Each call as a rule with one action, for the calls this platform has.
inline std::vector<rule> rules(std::initializer_list<long> calls, unsigned action)
{
	std::vector<rule> all;
	for (long nr : calls)
		if (nr >= 0)
			all.push_back({nr, action});
	return all;
}

inline std::vector<rule> operator+(std::vector<rule> a, const std::vector<rule> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The calls that some platforms lack, as -1 there.
#ifdef SYS_poll
const long sys_poll = SYS_poll;
#else
const long sys_poll = -1;
#endif
#ifdef SYS_arch_prctl
const long sys_arch_prctl = SYS_arch_prctl;
#else
const long sys_arch_prctl = -1;
#endif
#ifdef SYS_set_thread_area
const long sys_set_thread_area = SYS_set_thread_area;
#else
const long sys_set_thread_area = -1;
#endif
#ifdef __ARM_NR_set_tls // musl's start-up on 32-bit ARM
const long sys_arm_set_tls = __ARM_NR_set_tls;
#else
const long sys_arm_set_tls = -1;
#endif
#ifdef SYS_clock_nanosleep_time64
const long sys_clock_nanosleep_time64 = SYS_clock_nanosleep_time64;
#else
const long sys_clock_nanosleep_time64 = -1;
#endif
#ifdef SYS_ppoll_time64
const long sys_ppoll_time64 = SYS_ppoll_time64;
#else
const long sys_ppoll_time64 = -1;
#endif

#ifdef SYS_clock_gettime64
const long sys_clock_gettime64 = SYS_clock_gettime64;
#else
const long sys_clock_gettime64 = -1;
#endif

const unsigned refuse = SECCOMP_RET_ERRNO | EPERM;
const unsigned interrupt = SECCOMP_RET_ERRNO | EINTR;

inline std::vector<rule> polls(unsigned action)
{
	return rules({sys_poll, SYS_ppoll, sys_ppoll_time64}, action);
}

// poll and ppoll refused, as some sandboxes do.
inline void poll_denied() { filter(polls(refuse), SECCOMP_RET_ALLOW); }

inline std::vector<rule> sleeps(unsigned action)
{
	return rules({SYS_clock_nanosleep, sys_clock_nanosleep_time64, SYS_nanosleep}, action);
}

inline std::vector<rule> clocks(unsigned action)
{
	return rules({SYS_clock_gettime, sys_clock_gettime64}, action);
}

// The calls of the plain run.
inline std::vector<rule> plain_run(unsigned action)
{
	return rules({SYS_execve, sys_arch_prctl, sys_set_thread_area, sys_arm_set_tls, SYS_set_tid_address,
		      SYS_write, SYS_exit_group},
		     action);
}

// The rules for strace's injections ("write:error=EIO",
// "?poll,?ppoll:error=EPERM", "write:retval=0"), each call named taken
// with its 64-bit time twin where the platform has one; none where an
// injection hits only some calls ("when=") or cannot be said as a rule.
inline std::optional<std::vector<rule>> errno_rules(const std::vector<std::string> &inject)
{
	static const std::map<std::string, int> errors = {
		{"EAGAIN", EAGAIN}, {"EINTR", EINTR}, {"EIO", EIO},     {"ENOSPC", ENOSPC},
		{"ENOSYS", ENOSYS}, {"EPERM", EPERM}, {"EPIPE", EPIPE}};
	std::vector<rule> all;
	for (const std::string &i : inject) {
		size_t colon = i.find(':');
		std::string what = i.substr(colon + 1);
		int error;
		if (what == "retval=0")
			error = 0;
		else if (what.rfind("error=", 0) == 0 && errors.count(what.substr(6)))
			error = errors.at(what.substr(6));
		else
			return std::nullopt;
		unsigned action = SECCOMP_RET_ERRNO | unsigned(error);
		std::string names = i.substr(0, colon) + ",";
		for (size_t at = 0, comma; (comma = names.find(',', at)) != std::string::npos; at = comma + 1) {
			std::string name = names.substr(at, comma - at);
			if (name.rfind('?', 0) == 0) // strace's "if the platform has it"
				name.erase(0, 1);
			if (name == "write")
				all = all + rules({SYS_write}, action);
			else if (name == "poll")
				all = all + rules({sys_poll}, action);
			else if (name == "ppoll")
				all = all + rules({SYS_ppoll, sys_ppoll_time64}, action);
			else if (name == "clock_nanosleep")
				all = all + rules({SYS_clock_nanosleep, sys_clock_nanosleep_time64}, action);
			else
				return std::nullopt;
		}
	}
	return all;
}
