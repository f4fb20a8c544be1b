/*
 * Hands the command line unchanged to mktape, whose result becomes the exit status.
 */
#include "mkrun.h"

int main(int argc, char **argv)
{
    return mktape(argc, argv);
}
