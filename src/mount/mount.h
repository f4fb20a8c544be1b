// kelmor-mount's index of a tape and the reads that its answers to the kernel come from, for a
// caller that has no FUSE (the fuzz target): mount.cpp's own, declared here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

constexpr std::size_t NAMSIZ = 24; // NAME.TYP;N with up to 9 digits, or a byte of the image
constexpr int ST_GO = -1;          // the command line was taken and the index built: mount

// The index.  Node i has the inode number i + 1: the root is node 0.
struct Node {
    char name[NAMSIZ];
    std::uint64_t size;   // bytes shown: as host text where the file is shown so
    time_t mtime;         // the tape's date, or the time of mounting
    std::uint32_t first;  // a file's first run; a directory's first entry in kids
    std::uint32_t count;  // its runs, or its entries
    std::uint32_t chk;    // a text's first checkpoint
    std::uint32_t nchk;   // and their number
    std::uint32_t parent; // the directory that holds it
    std::uint32_t at;     // where it stands in kids
    std::uint32_t img;    // the image its bytes lie in: of copies, where an archive's files are
    bool dir;
    bool text;
};
extern std::vector<Node> nodes;

// Takes kelmor-mount's command line and builds the index of the image it names: ST_GO, with
// the real path of the mount point in mnt (of PATH_MAX bytes), or the exit status of the run,
// told, where nothing is to be mounted.
int mntindex(int argc, char **argv, char *mnt);
// The bytes [off, off + size) of file n, all within it, to out; false on a read error of the
// image.
bool rdfile(const Node &n, std::uint64_t off, std::size_t size, unsigned char *out);
void mntend(); // closes the image and forgets the index and the settings: as at the start

// The whole of kelmor-mount, which shows a tape as a file system through FUSE; main only calls
// it.
int mnttape(int argc, char **argv);
