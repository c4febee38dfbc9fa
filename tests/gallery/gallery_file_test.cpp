#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "gallery/gallery.h"
#include "gallery/gallery_file.h"
#include "gallery/gallery_reader.h"
#include "gallery/gallery_writer.h"
#include "support/test_support.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

const char* const example = R"({"users":[{"user_id":"ann","templates":[[0.5,-0.25]],"enrolled_at":1700000000}]})";

TEST(GalleryWriter, WritesTheExactBytes) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::vector<Enrollment> users;
        std::string text;
    } cases[] = {
        {{}, R"({"users":[]})"},
        {{{"ann", {{0.5f, -0.25f}}, 1700000000}}, example},
        {{{"a", {}, 0}, {"", {{}, {}}, 18446744073709551615u}},
         R"({"users":[{"user_id":"a","templates":[],"enrolled_at":0},)"
         R"({"user_id":"","templates":[[],[]],"enrolled_at":18446744073709551615}]})"},
        {{{"n", {{1e-7f, 0.000001f, 1e12f, 1e13f, 0.1f, 123456789.0f, -0.0f, 0.0f, 1.0f, -2.0f}}, 1}},
         R"({"users":[{"user_id":"n","templates":[[1e-7,0.000001,1000000000000.0,1e+13,0.1,123456790.0,)"
         R"(-0.0,0.0,1.0,-2.0]],"enrolled_at":1}]})"},
        // Only the listed escapes; other control characters as \u00xx in lower case; "/", DEL and
        // non-ASCII text as they are.
        {{{"q\"b\\t\tn\n\x08\x0c\r\x01\x1f/\x7f\xC3\xA9", {}, 2}},
         R"({"users":[{"user_id":"q\"b\\t\tn\n\b\f\r\u0001\u001f/)" "\x7f\xC3\xA9" R"(","templates":[],"enrolled_at":2}]})"},
        // Infinities have no JSON form; a number past the float range reads back as the same one.
        {{{"x", {{inf, -inf}}, 3}}, R"({"users":[{"user_id":"x","templates":[[1e+39,-1e+39]],"enrolled_at":3}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_gallery_json(c.users), c.text);
    }
}

TEST(GalleryFile, InfinitiesSurviveASaveAndNotANumberIsRefused) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Enrollment> users = {{"x", {{inf, -inf, 0.5f}}, 3}};
    const std::vector<Enrollment> back = read_gallery_json(write_gallery_json(users));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].templates, users[0].templates);

    // A NaN would make a file that no command can load: the save is refused before any write.
    TempDir dir;
    write_file(dir / "g.json", R"({"users":[]})");
    Gallery gallery{{{"ann", {{std::numeric_limits<float>::quiet_NaN()}}, 1}}, dir / "g.json"};
    try {
        gallery.save();
        FAIL() << "saved a NaN template";
    } catch (const FaceError& e) {
        EXPECT_EQ(e.kind(), FaceError::Kind::Json);
        EXPECT_THAT(e.what(), ::testing::HasSubstr("user `ann`"));
    }
    EXPECT_EQ(read_file(dir / "g.json"), R"({"users":[]})");
}

TEST(GalleryFile, TemporaryAndLockPaths) {
    const struct {
        const char* path;
        const char* temporary;
        const char* lock;
    } cases[] = {
        {"gallery.json", "gallery.json.tmp", "gallery.json.lock"},
        {"gallery", "gallery.json.tmp", "gallery.json.lock"},
        {"users.db", "users.json.tmp", "users.json.lock"},
        {"data/my.gallery.json", "data/my.gallery.json.tmp", "data/my.gallery.json.lock"},
        {".gallery", ".gallery.json.tmp", ".gallery.json.lock"},
        {"gallery.", "gallery.json.tmp", "gallery.json.lock"},
        {"/var/lib/g.v2.db", "/var/lib/g.v2.json.tmp", "/var/lib/g.v2.json.lock"},
        {"a.b/gallery", "a.b/gallery.json.tmp", "a.b/gallery.json.lock"},
        {"dir/gallery.json/", "dir/gallery.json.tmp", "dir/gallery.json.lock"},
        {"dir/g/.", "dir/g.json.tmp", "dir/g.json.lock"},
        {"..", "..", ".."},
        {"a/..", "a/..", "a/.."},
        {".", ".", "."},
        {"/", "/", "/"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gallery_temporary_path(c.path).native(), c.temporary) << c.path;
        EXPECT_EQ(gallery_lock_path(c.path).native(), c.lock) << c.path;
    }
}

FaceError load_error(const fs::path& path) {
    try {
        Gallery::load(path);
    } catch (const FaceError& e) {
        return e;
    }
    return FaceError::io("(loaded)");
}

FaceError save_error(const Gallery& gallery) {
    try {
        gallery.save();
    } catch (const FaceError& e) {
        return e;
    }
    return FaceError::io("(saved)");
}

TEST(GalleryFile, LoadOfAMissingFileGivesAnEmptyGalleryAndCreatesNothing) {
    TempDir dir;
    for (const fs::path& path : {dir / "gallery.json", dir / "no/such/dir/gallery.json"}) {
        const Gallery g = Gallery::load(path);
        EXPECT_TRUE(g.users.empty());
        EXPECT_EQ(g.path, path);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(GalleryFile, LoadReadsTheFileAndKeepsThePathAsGiven) {
    TempDir dir;
    write_file(dir / "g.json", example);
    const fs::path relative = fs::relative(dir / "g.json");
    const Gallery g = Gallery::load(relative);
    EXPECT_EQ(g.path, relative);
    ASSERT_EQ(g.users.size(), 1u);
    EXPECT_EQ(g.users[0].user_id, "ann");
    EXPECT_EQ(g.users[0].templates, (std::vector<std::vector<float>>{{0.5f, -0.25f}}));
    EXPECT_EQ(g.users[0].enrolled_at, 1700000000u);
}

TEST(GalleryFile, LoadErrors) {
    TempDir dir;
    write_file(dir / "empty.json", "");
    write_file(dir / "file", "{}");
    fs::create_directory(dir / "dir.json");
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    // Sparse: no disk space taken, but far more than any memory.
    write_file(dir / "huge.json", "");
    fs::resize_file(dir / "huge.json", std::uintmax_t{4} << 40);
    const struct {
        fs::path path;
        FaceError::Kind kind;
        std::string display;
    } cases[] = {
        {dir / "empty.json", FaceError::Kind::Json, "json: EOF while parsing a value at line 1 column 0"},
        {dir / "dir.json", FaceError::Kind::Io, "io: Is a directory (os error 21)"},
        {dir / "file/gallery.json", FaceError::Kind::Io, "io: Not a directory (os error 20)"},
        // Neither waits for a writer that never comes, nor reads without end.
        {dir / "fifo.json", FaceError::Kind::Io, "io: not a regular file"},
        {"/dev/zero", FaceError::Kind::Io, "io: not a regular file"},
        {dir / "huge.json", FaceError::Kind::Io, "io: Cannot allocate memory (os error 12)"},
    };
    for (const auto& c : cases) {
        const FaceError e = load_error(c.path);
        EXPECT_EQ(e.kind(), c.kind) << c.path;
        EXPECT_EQ(e.display(), c.display) << c.path;
    }
}

TEST(GalleryFile, SaveWritesTheTextAndLoadReadsItBack) {
    TempDir dir;
    Gallery g = Gallery::load(dir / "gallery.json");
    g.save();
    EXPECT_EQ(read_file(dir / "gallery.json"), R"({"users":[]})");

    g.users.push_back({"ann", {{0.5f, -0.25f}}, 1700000000});
    g.save();
    EXPECT_EQ(read_file(dir / "gallery.json"), example);
    EXPECT_FALSE(fs::exists(dir / "gallery.json.tmp"));
    const Gallery back = Gallery::load(dir / "gallery.json");
    ASSERT_EQ(back.users.size(), 1u);
    EXPECT_EQ(back.users[0].templates, g.users[0].templates);
}

TEST(GalleryFile, SavedFileHasTheBitsOfTheNewTemporaryFile) {
    TempDir dir;
    write_file(dir / "gallery.json", example);
    fs::permissions(dir / "gallery.json", fs::perms(0644));
    const mode_t old_mask = ::umask(022);
    Gallery::load(dir / "gallery.json").save();
    ::umask(old_mask);
    EXPECT_EQ(fs::status(dir / "gallery.json").permissions(), fs::perms(0600));
    EXPECT_EQ(read_file(dir / "gallery.json"), example);
}

TEST(GalleryFile, SaveIntoAMissingDirectoryFailsAndCreatesNothing) {
    TempDir dir;
    Gallery g;
    g.path = dir / "missing/gallery.json";
    const FaceError e = save_error(g);
    EXPECT_EQ(e.display(), "io: lock file " + (dir / "missing/gallery.json.lock").string() +
                               ": No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A failed save leaves neither its temporary file (a full copy of every template) nor a change.
TEST(GalleryFile, FailedRenameLeavesNoTemporaryFile) {
    TempDir dir;
    // A non-empty directory in the gallery's place cannot be replaced by a file.
    fs::create_directories(dir / "gallery.json/inside");
    Gallery g;
    g.path = dir / "gallery.json";
    g.users.push_back({"ann", {{0.5f, -0.25f}}, 1700000000});
    const FaceError e = save_error(g);
    EXPECT_EQ(e.display(), "io: Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(dir / "gallery.json.tmp"));
    EXPECT_TRUE(fs::is_directory(dir / "gallery.json/inside"));
}

TEST(GalleryFile, FailedWriteLeavesTheGalleryFileAloneAndNoTemporaryFile) {
    TempDir dir;
    write_file(dir / "users.db", example);
    Gallery g{{{"bob", {{0.5f}}, 1}}, dir / "users.db"};
    // A file size limit shorter than the text makes the second write fail (EFBIG, instead of the
    // signal the limit sends by default).
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit low = old_limit;
    low.rlim_cur = 10;
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    const FaceError e = save_error(g);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(e.display(), "io: File too large (os error 27)");
    EXPECT_EQ(read_file(dir / "users.db"), example);
    // users.db shares its temporary file with users.json: the part written there is gone too.
    EXPECT_FALSE(fs::exists(dir / "users.json.tmp"));
}

// Whatever stands at the temporary path is not the save's own file: it is removed, never written
// through, and the gallery ends as a regular file of mode 0600 whatever the leftover's bits were.
// The lock file beside it is not followed either.
TEST(GalleryFile, HostileFilesBesideTheGallery) {
    const struct {
        const char* name;
        std::function<void(const TempDir&)> plant;
        std::string error;  // empty: the save succeeds
    } cases[] = {
        {"symbolic link at the temporary path",
         [](const TempDir& d) { fs::create_symlink("target", d / "g.json.tmp"); }, ""},
        {"dangling symbolic link at the temporary path",
         [](const TempDir& d) { fs::create_symlink("nothing", d / "g.json.tmp"); }, ""},
        {"leftover of mode 0666, longer than the text",
         [](const TempDir& d) {
             write_file(d / "g.json.tmp", std::string(1000, 'x'));
             fs::permissions(d / "g.json.tmp", fs::perms(0666));
         },
         ""},
        {"FIFO at the temporary path",
         [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "g.json.tmp").c_str(), 0666), 0); }, ""},
        {"directory at the temporary path", [](const TempDir& d) { fs::create_directory(d / "g.json.tmp"); },
         "io: Is a directory (os error 21)"},
        {"symbolic link at the lock file", [](const TempDir& d) { fs::create_symlink("nothing", d / "g.json.lock"); },
         "io: lock file {dir}/g.json.lock: Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "g.json", example);
        write_file(dir / "target", "precious");
        c.plant(dir);
        const Gallery g{{}, dir / "g.json"};
        const FaceError e = save_error(g);
        if (c.error.empty()) {
            EXPECT_EQ(e.display(), "io: (saved)") << c.name;
            EXPECT_EQ(read_file(dir / "g.json"), R"({"users":[]})") << c.name;
            struct stat st {};
            ASSERT_EQ(::lstat((dir / "g.json").c_str(), &st), 0) << c.name;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        } else {
            std::string error = c.error;
            if (const std::size_t at = error.find("{dir}"); at != std::string::npos) {
                error.replace(at, 5, dir.path().string());
            }
            EXPECT_EQ(e.display(), error) << c.name;
            EXPECT_EQ(read_file(dir / "g.json"), example) << c.name;
        }
        EXPECT_EQ(read_file(dir / "target"), "precious") << c.name;
        EXPECT_FALSE(fs::exists(dir / "nothing")) << c.name;
    }
}

// A save through symbolic links replaces the file they finally name and leaves the links as they
// are; its lock and temporary file go beside that file, so that every path to it takes one lock.
TEST(GalleryFile, SaveThroughSymbolicLinksReplacesTheFileTheyName) {
    const struct {
        const char* name;
        std::function<void(const TempDir&)> plant;  // work/g.json and what it leads to
        const char* saved;  // the file the save writes, under the folder; none when it fails
        std::string error;
    } cases[] = {
        {"relative link", [](const TempDir& d) { fs::create_symlink("../real/g.json", d / "work/g.json"); },
         "real/g.json", ""},
        {"chain ending in an absolute link",
         [](const TempDir& d) {
             fs::create_symlink("next", d / "work/g.json");
             fs::create_symlink(d / "real/g.json", d / "work/next");
         },
         "real/g.json", ""},
        {"dangling link", [](const TempDir& d) { fs::create_symlink("../real/new.db", d / "work/g.json"); },
         "real/new.db", ""},
        {"loop",
         [](const TempDir& d) {
             fs::create_symlink("other", d / "work/g.json");
             fs::create_symlink("g.json", d / "work/other");
         },
         nullptr, "io: Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directory(dir / "work");
        fs::create_directory(dir / "real");
        write_file(dir / "real/g.json", example);
        c.plant(dir);
        const FaceError e = save_error(Gallery{{}, dir / "work/g.json"});
        if (c.saved) {
            EXPECT_EQ(e.display(), "io: (saved)") << c.name;
            EXPECT_EQ(read_file(dir / c.saved), R"({"users":[]})") << c.name;
            EXPECT_TRUE(fs::exists(gallery_lock_path(dir / c.saved))) << c.name;
        } else {
            EXPECT_EQ(e.display(), c.error) << c.name;
            EXPECT_EQ(read_file(dir / "real/g.json"), example) << c.name;
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(dir / "work")) {
            EXPECT_TRUE(entry.is_symlink()) << c.name << ": " << entry.path();
        }
        EXPECT_FALSE(fs::exists(dir / "real/g.json.tmp")) << c.name;
    }
}

// update reads the file again exactly when it is no longer the one the records came from: a
// change made in memory only (which no other run can see) shows whether it did.
TEST(GalleryFile, UpdateReadsTheFileAgainOnlyWhenAnotherRunChangedIt) {
    const struct {
        const char* name;
        bool file_before;                                // whether the gallery file exists at load
        std::function<void(const fs::path&)> meanwhile;  // what happens between load and update
        std::vector<std::string> after;                  // the users saved by the update
    } cases[] = {
        {"nothing", true, [](const fs::path&) {}, {"ann", "mem", "new"}},
        {"nothing, no file", false, [](const fs::path&) {}, {"mem", "new"}},
        {"another save",
         true,
         [](const fs::path& p) { Gallery{{{"bob", {{1.0f, 2.0f}}, 2}, {"cid", {}, 3}}, p}.save(); },
         {"bob", "cid", "new"}},
        // Same size, same length of user id: only the file's identity tells it apart.
        {"another save of the same size",
         true,
         [](const fs::path& p) { Gallery{{{"bob", {{0.5f, -0.25f}}, 1700000000}}, p}.save(); },
         {"bob", "new"}},
        {"a first save", false, [](const fs::path& p) { Gallery{{{"bob", {}, 2}}, p}.save(); }, {"bob", "new"}},
        {"the file removed", true, [](const fs::path& p) { fs::remove(p); }, {"new"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir / "g.json";
        if (c.file_before) write_file(path, example);
        Gallery g = Gallery::load(path);
        g.users.push_back({"mem", {}, 1});
        c.meanwhile(path);
        EXPECT_TRUE(g.update([](Gallery& current) {
            current.enroll("new", {});
            return true;
        })) << c.name;
        std::vector<std::string> saved;
        for (const Enrollment& rec : Gallery::load(path).users) saved.push_back(rec.user_id);
        EXPECT_EQ(saved, c.after) << c.name;
        std::vector<std::string> held;
        for (const Enrollment& rec : g.users) held.push_back(rec.user_id);
        EXPECT_EQ(held, c.after) << c.name;
    }
    // A change that reports nothing to save leaves the file alone.
    TempDir dir;
    write_file(dir / "g.json", example);
    Gallery g = Gallery::load(dir / "g.json");
    EXPECT_FALSE(g.update([](Gallery& current) { return current.remove("bob"); }));
    EXPECT_FALSE(fs::exists(dir / "g.json.tmp"));
    EXPECT_EQ(read_file(dir / "g.json"), example);
}

}  // namespace
}  // namespace korvo
