#include "child.h"
#include "seccomp.h"

namespace {

// --- The reader has gone: death by SIGPIPE, however SIGPIPE was left. ---

struct disposition {
	const char *name;
	bool ignored, blocked;
};

const disposition dispositions[] = {
	{"default", false, false},
	{"ignored", true, false},
	{"blocked", false, true},
	{"ignored_and_blocked", true, true},
};

class reader_gone : public testing::TestWithParam<std::tuple<const char *, disposition>> {};

TEST_P(reader_gone, killed)
{
	auto [kind, d] = GetParam();
	int ends[2];
	if (std::string(kind) == "pipe")
		ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	else
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
	close(ends[0]);
	spawn s;
	s.out = ends[1];
	s.setup = [d = d] {
		if (d.ignored)
			signal(SIGPIPE, SIG_IGN);
		if (d.blocked) {
			sigset_t set;
			sigemptyset(&set);
			sigaddset(&set, SIGPIPE);
			sigprocmask(SIG_BLOCK, &set, nullptr);
		}
	};
	result r = run(s);
	close(ends[1]);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "killed by SIGPIPE");
}

INSTANTIATE_TEST_SUITE_P(
	sigpipe, reader_gone,
	testing::Combine(testing::Values("pipe", "socket"), testing::ValuesIn(dispositions)),
	[](const auto &info) {
		return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
	});

// In a sandbox that refuses a call by which it undoes an ignored or
// blocked SIGPIPE, or sends it to itself (set_tid_address gives musl the
// thread's ID at start-up, which the signal is sent to), it may not die
// of it: then it exits 1, the failure still told.  A SIGPIPE blocked at
// the write is pending, and kills it the moment it is unblocked.
struct refusal {
	const char *name;
	long call;
	disposition d;
	const char *outcome;
};

const refusal refusals[] = {
	{"rt_sigaction_sigpipe_ignored", SYS_rt_sigaction, {"", true, false}, "exit 1"},
	{"rt_sigaction_sigpipe_blocked", SYS_rt_sigaction, {"", false, true}, "killed by SIGPIPE"},
	{"rt_sigprocmask_sigpipe_ignored", SYS_rt_sigprocmask, {"", true, false}, "killed by SIGPIPE"},
	{"rt_sigprocmask_sigpipe_blocked", SYS_rt_sigprocmask, {"", false, true}, "exit 1"},
	{"tkill_sigpipe_ignored", SYS_tkill, {"", true, false}, "exit 1"},
	{"tkill_sigpipe_blocked", SYS_tkill, {"", false, true}, "killed by SIGPIPE"},
	{"set_tid_address_sigpipe_ignored", SYS_set_tid_address, {"", true, false}, "exit 1"},
	{"set_tid_address_sigpipe_blocked", SYS_set_tid_address, {"", false, true}, "killed by SIGPIPE"},
};

class sandbox_refusing : public testing::TestWithParam<refusal> {};

TEST_P(sandbox_refusing, reader_gone_never_ends_in_success)
{
	SKIP_UNDER_EMULATOR("the filter would hold qemu's own calls");
	const refusal &k = GetParam();
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	close(ends[0]);
	spawn s;
	s.out = ends[1];
	s.setup = [&k] {
		if (k.d.ignored)
			signal(SIGPIPE, SIG_IGN);
		if (k.d.blocked) {
			sigset_t set;
			sigemptyset(&set);
			sigaddset(&set, SIGPIPE);
			sigprocmask(SIG_BLOCK, &set, nullptr);
		}
		filter(rules({k.call}, refuse), SECCOMP_RET_ALLOW);
	};
	result r = run(s);
	close(ends[1]);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), k.outcome);
}

INSTANTIATE_TEST_SUITE_P(sigpipe, sandbox_refusing, testing::ValuesIn(refusals), name_of<refusal>);

// As the first process of a PID namespace, as in a container without an
// init, no process dies of a signal it sends itself: the status tells.
// An ordinary user makes the PID namespace inside a user namespace of its
// own.  The program dies with unshare, should it hang; busybox's unshare
// (in a virtual machine) cannot see to that, and there it is killed with
// unshare's process group, or with the machine.
TEST(pid_1, reader_gone_ends_in_exit_1)
{
	SKIP_UNDER_EMULATOR("qemu as PID 1 re-raises SIGPIPE on itself and hangs");
	const char *unshare = "/usr/bin/unshare";
	need(unshare, "util-linux");
	std::vector<std::string> namespaces = {unshare, "-p", "-f"}; // a PID namespace, forked into
	if (geteuid() != 0)
		namespaces.push_back("-U");
	char *real = realpath(unshare, nullptr);
	std::string tool = real ? real : unshare;
	free(real);
	if (tool.substr(tool.rfind('/') + 1) != "busybox")
		namespaces.push_back("--kill-child");
	spawn probe;
	probe.path = unshare;
	probe.argv = namespaces;
	probe.argv.push_back("/bin/true");
	result can = run(probe);
	if (ended(can) != "exit 0")
		GTEST_SKIP() << "no PID namespace can be made here: " << ended(can) << " " << can.err;

	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	close(ends[0]);
	spawn s;
	s.path = unshare;
	s.argv = namespaces;
	s.argv.push_back(program);
	s.out = ends[1];
	result r = run(s);
	close(ends[1]);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "exit 1");
}

// --- A TCP connection on loopback: the peer has ended it before we
// write.  A reset fails the write; a normal close takes the line into a
// buffer that nobody reads, which coucou cannot know. ---

struct peer_end {
	const char *name;
	bool linger0, unread; // close with SO_LINGER 0; leave data of ours unread
	const char *end;
};

const peer_end peer_ends[] = {
	{"reset", true, false, "exit 1"},
	{"closed_with_data_unread", false, true, "exit 1"},
	{"closed_normally", false, false, "exit 0"},
};

class tcp_peer : public testing::TestWithParam<peer_end> {};

TEST_P(tcp_peer, has_gone)
{
	const peer_end &e = GetParam();
	int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in at = {};
	at.sin_family = AF_INET;
	at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t size = sizeof at;
	ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
	ASSERT_EQ(listen(l, 1), 0);
	ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&at), &size), 0);
	int ours = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_EQ(connect(ours, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
	int peer = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
	ASSERT_GE(peer, 0);
	close(l);
	if (e.linger0) {
		linger now = {1, 0};
		setsockopt(peer, SOL_SOCKET, SO_LINGER, &now, sizeof now);
	}
	if (e.unread) {
		ASSERT_EQ(write(ours, "x", 1), 1);
		pollfd arrived = {peer, POLLIN, 0};
		ASSERT_EQ(poll(&arrived, 1, 5000), 1);
	}
	close(peer);
	pollfd gone = {ours, POLLRDHUP, 0}; // the peer's FIN or RST has come
	ASSERT_EQ(poll(&gone, 1, 5000), 1);

	spawn s;
	s.out = ours;
	result r = run(s);
	close(ours);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), e.end);
}

INSTANTIATE_TEST_SUITE_P(stdout, tcp_peer, testing::ValuesIn(peer_ends), name_of<peer_end>);

} // namespace
