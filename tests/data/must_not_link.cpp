// Code that the program's build must refuse, one case per macro: built
// with the program's flags and layout, none of these may link.

#if defined(NEEDS_NEW) // the C++ runtime, which the program does not have
int *kept;

int main(int argc, char **)
{
	kept = new int(argc);
	return *kept;
}
#elif defined(RELOCATED) // an ifunc, whose address a relocation writes at start-up
static int one()
{
	return 1;
}

extern "C" int (*pick())()
{
	return one;
}

int chosen() __attribute__((ifunc("pick")));

int main()
{
	return chosen();
}
#elif defined(SETS_STACK_SIZE) // writes __default_stacksize, kept read-only
#include <pthread.h>

int main()
{
	pthread_attr_t a;
	pthread_attr_init(&a);
	pthread_attr_setstacksize(&a, 1 << 20);
	return pthread_setattr_default_np(&a);
}
#elif defined(THREAD_LOCAL) // needs a TLS segment, which the layout lacks
thread_local int counter = 1;

int main()
{
	return counter++;
}
#endif
