#include "child.h"
#include "seccomp.h"

namespace {

// --- The file itself. ---

TEST(binary, static_no_interpreter_no_needed_library)
{
	need(READELF, "binutils");
	spawn s;
	s.path = READELF;
	s.argv = {READELF, "-lW", "-d", program};
	result r = run(s);
	EXPECT_EQ(ended(r), "exit 0");
	EXPECT_EQ(r.out.find("INTERP"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("NEEDED"), std::string::npos) << r.out;
}

// The program's headers, as readelf shows them.
struct segment {
	std::string type, line;
	long address, file, memory, align;
	bool writable, executable;
};

std::vector<segment> segments()
{
	spawn s;
	s.path = READELF;
	s.argv = {READELF, "-lW", program};
	result r = run(s);
	EXPECT_EQ(ended(r), "exit 0") << r.err;
	// Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align; Flg is "R E", "RW" ...
	static const std::regex header(
		R"(^\s+(\w+)\s+0x\S+\s+(0x\S+)\s+0x\S+\s+(0x\S+)\s+(0x\S+)\s+(.+?)\s+(0x\S+)$)");
	std::vector<segment> all;
	std::istringstream in(r.out);
	std::smatch m;
	for (std::string l; std::getline(in, l);) {
		if (!std::regex_search(l, m, header))
			continue;
		std::string flags = m[5];
		auto hex = [&](int i) { return std::stol(m[i], nullptr, 16); };
		all.push_back({m[1], l, hex(2), hex(3), hex(4), hex(6), flags.find('W') != std::string::npos,
			       flags.find('E') != std::string::npos});
	}
	EXPECT_FALSE(all.empty()) << "no program header read in\n" << r.out;
	return all;
}

TEST(binary, no_wx_segment_and_no_executable_stack)
{
	need(READELF, "binutils");
	bool stack = false;
	for (const segment &g : segments()) {
		EXPECT_FALSE(g.writable && g.executable) << "writable and executable: " << g.line;
		if (g.type == "GNU_STACK") {
			stack = true;
			EXPECT_FALSE(g.executable) << "executable stack: " << g.line;
		}
	}
	EXPECT_TRUE(stack) << "no GNU_STACK header, so the stack would be executable";
}

// The writable segment is .bss alone, a fresh page rather than a copy of
// one from the file; and no stack size is asked for, since musl would
// then write its default stack size, which that layout keeps read-only.
//
// But for what musl's start-up writes on some platforms, initialised
// data that cannot be read-only (platforms/list says what): there that is
// the whole file part.
long file_part_written_at_start()
{
	return start_up_written;
}

TEST(binary, writable_segment_has_no_file_part)
{
	need(READELF, "binutils");
	int writable = 0;
	for (const segment &g : segments()) {
		if (g.type == "LOAD" && g.writable) {
			writable++;
			EXPECT_EQ(g.file, file_part_written_at_start())
				<< "the writable segment's part in the file: " << g.line;
		}
		if (g.type == "GNU_STACK") {
			EXPECT_EQ(g.memory, 0) << "a stack size is asked for: " << g.line;
		}
	}
	EXPECT_EQ(writable, 1);
}

// It starts on a page boundary, for the largest page the platform has
// (the segment's alignment): a kernel before 6.7 would otherwise map the
// file's page there and copy it, whatever the headers say of the file
// part.
TEST(binary, writable_segment_starts_on_a_page_of_its_own)
{
	need(READELF, "binutils");
	for (const segment &g : segments()) {
		if (g.type != "LOAD" || !g.writable)
			continue;
		EXPECT_GE(g.align, 4096) << g.line;
		EXPECT_EQ(g.address % std::max(g.align, 1L), 0) << "it starts inside a page: " << g.line;
	}
}

// The waiting path too: with poll refused, the full pipe is waited on
// by the back-off's sleeps, and the line goes out once it is drained.
struct baseline_run {
	const char *name;
	bool full;
};

const baseline_run baseline_runs[] = {{"plain", false}, {"waiting_on_a_full_pipe", true}};

class baseline_cpu : public testing::TestWithParam<baseline_run> {};

TEST_P(baseline_cpu, line_and_exit_0)
{
	if (!emulator.empty())
		GTEST_SKIP() << "under qemu-user, every test there runs on its platform's oldest CPU";
	// Where this driver runs under qemu-user, the host's qemu-user runs
	// under it: the plain run shows the oldest CPU still.
	if (GetParam().full)
		SKIP_UNDER_EMULATOR("the filter would hold qemu's own calls");
	need(QEMU, "qemu-user");
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	make_nonblocking(p[1]);
	size_t filled = GetParam().full ? fill(p[1]) : 0;
	spawn s;
	s.path = QEMU;
	s.argv = {QEMU, "-cpu", QEMU_CPU, program};
	s.out = p[1];
	if (GetParam().full)
		s.setup = poll_denied;
	child c = start(s);
	close(p[1]);
	if (GetParam().full)
		usleep(300000); // long enough for several sleeps
	std::string got = drain(p[0], 30);
	close(p[0]);
	result r = finish(c, 30);
	EXPECT_EQ(got.substr(std::min(filled, got.size())), line);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ended(r), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(binary, baseline_cpu, testing::ValuesIn(baseline_runs),
			 name_of<baseline_run>);

} // namespace
