// Writes the sample tape of the Quick start: a DOS-11 tape with files of two owners.
#include "tapeimg.h"

#include <fstream>
#include <iostream>

// Builds the whole tape image in memory, one img::file call per file and an img::mark at the end,
// then writes it to the path given; exits 2 on wrong usage, 1 on a failed write.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: mksample FILE\n";
        return 2;
    }
    std::string hello = "\t.TITLE\tHELLO\r\n"
                        "\t.MCALL\t.TTYOUT,.EXIT\r\n"
                        "START:\tMOV\t#MSG,R1\r\n"
                        "1$:\tMOVB\t(R1)+,R0\r\n"
                        "\tBEQ\t2$\r\n"
                        "\t.TTYOUT\r\n"
                        "\tBR\t1$\r\n"
                        "2$:\t.EXIT\r\n"
                        "MSG:\t.ASCIZ\t/HELLO, WORLD/\r\n"
                        "\t.END\tSTART\r\n";
    std::string readme;
    for (int i = 1; i <= 40; ++i)
        readme += "LINE " + std::to_string(i) + " OF A FILE THAT SPANS SEVERAL RECORDS.\r\n";
    std::string tape =
        img::file("hello", "mac", 1, 2, hello) + img::file("readme", "txt", 1, 2, readme) +
        img::file("notes", "txt", 3, 4, "NOTES OF ANOTHER OWNER.\r\n") +
        img::file("build", "com", 1, 2, "MACRO HELLO\r\nLINK HELLO\r\n") + img::mark();
    std::ofstream f(argv[1], std::ios::binary);
    f << tape;
    // Closing flushes what is still buffered, so the one test below catches a failed open, write
    // or flush.
    f.close();
    if (!f) {
        std::cerr << "mksample: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
