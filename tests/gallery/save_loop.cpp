// Helper of the crash test: loads two galleries from the files FIRST and SECOND, then saves them
// in turn to GALLERY over and over, writing one byte to standard output after each save. It runs
// until it is killed.
#include <unistd.h>

#include <cstdio>

#include "core/error.h"
#include "gallery/gallery.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s GALLERY FIRST SECOND\n", argv[0]);
        return 2;
    }
    try {
        korvo::Gallery first = korvo::Gallery::load(argv[2]);
        korvo::Gallery second = korvo::Gallery::load(argv[3]);
        first.path = second.path = argv[1];
        for (;;) {
            for (const korvo::Gallery* g : {&first, &second}) {
                g->save();
                if (::write(STDOUT_FILENO, "s", 1) != 1) return 1;
            }
        }
    } catch (const korvo::FaceError& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
