// Built with the program's flags, this must not link: the program has no
// C++ runtime, so new has nowhere to come from.
int *kept;

int main(int argc, char **)
{
	kept = new int(argc);
	return *kept;
}
