// Helper of the crash test: loads the gallery file GALLERY and the records of the file SOURCE,
// writes "r" to standard output, puts the SOURCE records into GALLERY through Gallery::update, and
// writes "s". The test stops it at each system call in between and kills it there.
#include <unistd.h>

#include <cstdio>

#include "core/error.h"
#include "gallery/gallery.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s GALLERY SOURCE\n", argv[0]);
        return 2;
    }
    try {
        korvo::Gallery gallery = korvo::Gallery::load(argv[1]);
        const korvo::Gallery source = korvo::Gallery::load(argv[2]);
        if (::write(STDOUT_FILENO, "r", 1) != 1) return 1;
        gallery.update([&](korvo::Gallery& current) {
            current.users = source.users;
            return true;
        });
        if (::write(STDOUT_FILENO, "s", 1) != 1) return 1;
    } catch (const korvo::FaceError& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
