// The faults that the behaviour tests inject with strace, made instead
// by a seccomp filter where there is no strace (in a virtual machine):
// there every call of a kind fails with one error, or returns 0.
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

struct errno_rule {
	unsigned nr;
	int error; // 0: the call returns 0
};

// The system calls that stand for a call as strace names it, whichever
// of them the platform's libc makes.
inline std::vector<unsigned> calls_named(const std::string &name)
{
	if (name == "write")
		return {SYS_write};
	if (name == "poll")
		return {
#ifdef SYS_poll
			SYS_poll,
#endif
#ifdef SYS_ppoll_time64
			SYS_ppoll_time64,
#endif
			SYS_ppoll};
	if (name == "clock_nanosleep")
		return {
#ifdef SYS_clock_nanosleep_time64
			SYS_clock_nanosleep_time64,
#endif
			SYS_clock_nanosleep};
	return {};
}

// The rules for strace's injections ("write:error=EIO", "write:retval=0");
// none where one of them hits only some calls ("when=") or cannot be
// said as a rule.
inline std::optional<std::vector<errno_rule>> errno_rules(const std::vector<std::string> &inject)
{
	static const std::map<std::string, int> errors = {
		{"EAGAIN", EAGAIN}, {"EINTR", EINTR}, {"EIO", EIO},       {"ENOSPC", ENOSPC},
		{"ENOSYS", ENOSYS}, {"EPERM", EPERM}, {"EPIPE", EPIPE}};
	std::vector<errno_rule> rules;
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
		std::vector<unsigned> calls = calls_named(i.substr(0, colon));
		if (calls.empty())
			return std::nullopt;
		for (unsigned nr : calls)
			rules.push_back({nr, error});
	}
	return rules;
}

// Sets the rules on this process, before exec; everything else is allowed.
inline void set_errno_rules(const std::vector<errno_rule> &rules)
{
	std::vector<sock_filter> f;
	f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
	for (const errno_rule &r : rules) {
		f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, r.nr, 0, 1));
		f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | unsigned(r.error)));
	}
	f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	sock_fprog prog = {static_cast<unsigned short>(f.size()), f.data()};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
		_exit(126);
}
