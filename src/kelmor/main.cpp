/*
 * Passes the command line to kelmor(), whose result becomes the exit status.
 */
#include "kelmor.h"

int main(int argc, char **argv)
{
    return kelmor(argc, argv);
}
