#include "println.h"

// Arguments, environment and standard input are ignored: the line is
// always the same.  Only a line that could not be written changes the
// exit status.
int main()
{
	return println("coucou") ? 0 : 1;
}
