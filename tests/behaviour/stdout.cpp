#include "child.h"

namespace {

// --- Stdout takes the line. ---

TEST(stdout_, an_append_mode_file_keeps_its_content)
{
	std::string path = scratch("append");
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "before\n", 7), 7);
	spawn s;
	s.out = fd;
	result r = run(s);
	close(fd);
	EXPECT_EQ(slurp(path), "before\n" + line);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "exit 0");
}

TEST(stdout_, a_terminal_shows_the_line)
{
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	spawn s;
	s.out = slave;
	child c = start(s);
	close(slave);
	std::string seen;
	char buf[64];
	pollfd p = {master, POLLIN, 0};
	while (seen.size() < 8 && poll(&p, 1, 5000) > 0) {
		ssize_t n = read(master, buf, sizeof buf);
		if (n <= 0)
			break;
		seen.append(buf, n);
	}
	result r = finish(c);
	close(master);
	EXPECT_EQ(seen, "coucou\r\n"); // the terminal turns the line feed into CR LF
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "exit 0");
}

// --- Stdout cannot take the line: it is lost, and the status says so. ---

struct refusal {
	const char *name;
	std::function<int()> open_stdout;
	const char *not_under_qemu = nullptr;
};

class stdout_refuses : public testing::TestWithParam<refusal> {};

TEST_P(stdout_refuses, silent_exit_1)
{
	if (GetParam().not_under_qemu)
		SKIP_UNDER_EMULATOR(GetParam().not_under_qemu);
	spawn s;
	s.out = GetParam().open_stdout();
	result r = run(s);
	if (s.out >= 0)
		close(s.out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "exit 1");
}

const refusal refusals[] = {
	{"full_device", [] { return open("/dev/full", O_WRONLY | O_CLOEXEC); }},
	{"closed", [] { return closed; },
	 "qemu opens the program on descriptor 1, so it would pass for the wrong reason"},
	{"opened_read_only", [] { return open("/dev/null", O_RDONLY | O_CLOEXEC); }},
	// A datagram has no reader to lose: its peer gone, the write is refused.
	{"a_datagram_socket_whose_peer_has_gone",
	 [] {
		 int ends[2];
		 if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0)
			 return closed;
		 close(ends[0]);
		 return ends[1];
	 }},
};

INSTANTIATE_TEST_SUITE_P(is, stdout_refuses, testing::ValuesIn(refusals), name_of<refusal>);

// --- Stdout is a file that takes only the first bytes of the line: one
// over its size limit, or on a disk that fills up as it is written.
// Those bytes stay; the rest is lost, and the status says so. ---

struct shortfall {
	const char *name;
	bool size_limit;   // RLIMIT_FSIZE of 3 bytes
	bool sigxfsz_ignored;
	bool nearly_full;  // on a tmpfs of one page, all but 3 bytes of it used
	const char *end;
};

const shortfall shortfalls[] = {
	{"over_its_size_limit", true, false, false, "killed by SIGXFSZ"},
	{"over_its_size_limit_with_sigxfsz_ignored", true, true, false, "exit 1"},
	{"on_a_disk_that_fills_up", false, false, true, "exit 1"},
};

// In the child, before exec: says why it cannot go on, and ends, with
// status 125 where the machine does not allow it (the test is skipped),
// 126 where it should have worked.
const int not_here = 125;

[[noreturn]] void cannot(const std::string &what, int status = 126)
{
	dprintf(2, "cannot %s: %s", what.c_str(), strerror(errno));
	_exit(status);
}

void write_file(const char *path, const std::string &text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
		cannot(std::string("write ") + path, not_here);
	close(fd);
}

// Mounts a tmpfs of one page on dir, in a mount namespace of the child's
// own (an ordinary user makes it inside a user namespace of its own), so
// that it goes with the child.
void mount_one_page_tmpfs(const std::string &dir)
{
	uid_t uid = geteuid();
	gid_t gid = getegid();
	if (uid != 0) {
		if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
			cannot("make a user and mount namespace here", not_here);
		write_file("/proc/self/setgroups", "deny");
		write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
		write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
	} else if (unshare(CLONE_NEWNS) != 0) {
		cannot("make a mount namespace here", not_here);
	}
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("coucou", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(page)).c_str()) != 0)
		cannot("mount a tmpfs here", not_here);
}

// Sends fd over the socket `to`.
void send_fd(int to, int fd)
{
	char byte = 0, space[CMSG_SPACE(sizeof fd)] = {};
	iovec v = {&byte, 1};
	msghdr m = {};
	m.msg_iov = &v;
	m.msg_iovlen = 1;
	m.msg_control = space;
	m.msg_controllen = sizeof space;
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof fd);
	memcpy(CMSG_DATA(c), &fd, sizeof fd);
	if (sendmsg(to, &m, 0) != 1)
		cannot("send the file back");
}

// The descriptor sent over `from`, or -1 once its other end is closed.
int receive_fd(int from)
{
	char byte, space[CMSG_SPACE(sizeof(int))];
	iovec v = {&byte, 1};
	msghdr m = {};
	m.msg_iov = &v;
	m.msg_iovlen = 1;
	m.msg_control = space;
	m.msg_controllen = sizeof space;
	if (recvmsg(from, &m, MSG_CMSG_CLOEXEC) != 1)
		return -1;
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	int fd = -1;
	if (c && c->cmsg_type == SCM_RIGHTS)
		memcpy(&fd, CMSG_DATA(c), sizeof fd);
	return fd;
}

class part_of_the_line : public testing::TestWithParam<shortfall> {};

// The child makes its stdout and sends it back to us, so that we read
// the file once the child, and with it any mount of its own, has gone.
TEST_P(part_of_the_line, the_first_bytes_stay)
{
	const shortfall &c = GetParam();
	if (c.size_limit && !c.sigxfsz_ignored && qemu_under_qemu())
		GTEST_SKIP() << "under qemu-user, the platform's qemu-user under this host's leaves the file "
			     << "empty when SIGXFSZ kills it";
	std::string dir = scratch(c.name);
	ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
	int back[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, back), 0);
	std::string before = c.nearly_full ? std::string(page - 3, 'x') : "";
	spawn s;
	s.out = devnull;
	s.setup = [&c, &dir, &before, to = back[1]] {
		if (c.nearly_full)
			mount_one_page_tmpfs(dir);
		std::string file = dir + "/out";
		int fd = open(file.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
		if (fd < 0 || write(fd, before.data(), before.size()) != ssize_t(before.size()))
			cannot("make the file");
		rlimit three = {3, 3};
		if (c.size_limit && setrlimit(RLIMIT_FSIZE, &three) != 0)
			cannot("set RLIMIT_FSIZE");
		if (c.sigxfsz_ignored)
			signal(SIGXFSZ, SIG_IGN);
		send_fd(to, fd);
		dup2(fd, 1);
	};
	child k = start(s);
	close(back[1]);
	int file = receive_fd(back[0]);
	close(back[0]);
	result r = finish(k);
	if (ended(r) == "exit " + std::to_string(not_here))
		GTEST_SKIP() << r.err;
	ASSERT_GE(file, 0) << r.err;
	std::string got(page + 16, '\0');
	ssize_t n = pread(file, got.data(), got.size(), 0);
	close(file);
	got.resize(std::max(n, ssize_t(0)));
	EXPECT_EQ(got, before + "cou");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), c.end);
}

INSTANTIATE_TEST_SUITE_P(stdout, part_of_the_line, testing::ValuesIn(shortfalls), name_of<shortfall>);

// --- Many at once into one pipe: every line whole. ---

TEST(many_runs, hundreds_at_once_give_whole_lines)
{
	const int runs = 300;
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	int go[2];
	ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
	std::vector<child> kids;
	spawn s;
	s.out = p[1];
	s.setup = [&] { // each waits for the start signal, so that all run at once
		char c;
		read(go[0], &c, 1);
	};
	for (int i = 0; i < runs; i++)
		kids.push_back(start(s));
	close(p[1]);
	std::string starts(runs, 'g');
	EXPECT_EQ(write(go[1], starts.data(), runs), runs);
	close(go[0]);
	close(go[1]);
	std::string all = drain(p[0], 20);
	close(p[0]);
	int ok = 0;
	for (child &k : kids)
		ok += ended(finish(k)) == "exit 0";
	EXPECT_EQ(ok, runs);
	std::string expected;
	for (int i = 0; i < runs; i++)
		expected += line;
	EXPECT_EQ(all, expected);
}

} // namespace
