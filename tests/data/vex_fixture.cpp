// The program's link, with one call more: iconv, whose code musl keeps in
// iconv.o.  Its VEX document must say it is affected where musl's
// iconv is.
#include <iconv.h>

int main()
{
	iconv_t cd = iconv_open("UTF-8", "EUC-KR");
	return cd == (iconv_t)-1;
}
