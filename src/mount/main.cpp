/*
 * Passes the command line to mnttape and returns its status as main's own.
 */
#include "mount.h"

int main(int argc, char **argv)
{
    return mnttape(argc, argv);
}
