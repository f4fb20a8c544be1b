// The whole of kelmor-mktape, for its main and for a caller in the same process (the tests and
// the fuzz target): its command line, and the image written.  Its exit status.
#pragma once

int mktape(int argc, char **argv);
