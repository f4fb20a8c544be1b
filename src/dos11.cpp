// DOS-11 files on the tape: file headers and the data records that follow them.
#include "kelmor.h"

void dohdr() {}

void dodat(int len)
{
    (void)len;
}
