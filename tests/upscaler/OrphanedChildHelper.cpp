// Starts the program named by its argument through ChildProcess and then waits to be killed, so
// a test can check that the child does not outlive us.

#include "upscaler/ChildProcess.h"

#include <unistd.h>

using namespace quorel;

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    ChildProcess child;
    if (child.start(QString::fromLocal8Bit(argv[1]), {}) != 0)
        return 1;
    for (;;)
        ::pause();
}
