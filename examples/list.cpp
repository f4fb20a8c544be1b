// Lists the files of a DOS-11 tape image with libkelmor: owner, name, records and bytes.
//
//   list IMAGE
#include <kelmor/kelmor.h>

#include <cstdio>

int main(int argc, char **argv)
{
    kelmor::image *im = argc == 2 ? kelmor::imgopen(argv[1], kelmor::settings{}) : nullptr;
    if (im == nullptr) {
        std::perror(argc == 2 ? argv[1] : "usage: list IMAGE");
        return 2;
    }
    kelmor::event e;
    while (kelmor::imgnext(im, e))
        if (e.kind == kelmor::EV_END)
            std::printf("[%d,%d] %s.%s %lld %llu%s\n", e.f->proj, e.f->prog, e.f->name, e.f->type,
                        e.f->records, e.f->size, e.f->damaged ? " damaged" : "");
    int status = kelmor::imgstatus(im);
    kelmor::imgclose(im);
    return status;
}
