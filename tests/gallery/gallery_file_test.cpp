#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>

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

TEST(GalleryFile, TemporaryPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"gallery.json", "gallery.json.tmp"},
        {"gallery", "gallery.json.tmp"},
        {"users.db", "users.json.tmp"},
        {"data/my.gallery.json", "data/my.gallery.json.tmp"},
        {".gallery", ".gallery.json.tmp"},
        {"gallery.", "gallery.json.tmp"},
        {"/var/lib/g.v2.db", "/var/lib/g.v2.json.tmp"},
        {"a.b/gallery", "a.b/gallery.json.tmp"},
        {"dir/gallery.json/", "dir/gallery.json.tmp"},
        {"dir/g/.", "dir/g.json.tmp"},
        {"..", ".."},
        {"a/..", "a/.."},
        {".", "."},
        {"/", "/"},
        {"", ""},
    };
    for (const auto& [path, temporary] : cases) {
        EXPECT_EQ(gallery_temporary_path(path).native(), temporary) << path;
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
    const struct {
        fs::path path;
        FaceError::Kind kind;
        std::string display;
    } cases[] = {
        {dir / "empty.json", FaceError::Kind::Json, "json: EOF while parsing a value at line 1 column 0"},
        {dir / "dir.json", FaceError::Kind::Io, "io: Is a directory (os error 21)"},
        {dir / "file/gallery.json", FaceError::Kind::Io, "io: Not a directory (os error 20)"},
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

TEST(GalleryFile, SaveReusesALeftoverTemporaryFile) {
    TempDir dir;
    write_file(dir / "users.json.tmp", std::string(1000, 'x'));
    Gallery g;
    g.path = dir / "users.db";
    g.save();
    EXPECT_EQ(read_file(dir / "users.db"), R"({"users":[]})");
    EXPECT_FALSE(fs::exists(dir / "users.json.tmp"));
}

TEST(GalleryFile, SaveIntoAMissingDirectoryFailsAndCreatesNothing) {
    TempDir dir;
    Gallery g;
    g.path = dir / "missing/gallery.json";
    const FaceError e = save_error(g);
    EXPECT_EQ(e.display(), "io: No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(GalleryFile, FailedRenameLeavesTheCompleteTemporaryFile) {
    TempDir dir;
    // A non-empty directory in the gallery's place cannot be replaced by a file.
    fs::create_directories(dir / "gallery.json/inside");
    Gallery g;
    g.path = dir / "gallery.json";
    g.users.push_back({"ann", {{0.5f, -0.25f}}, 1700000000});
    const FaceError e = save_error(g);
    EXPECT_EQ(e.display(), "io: Is a directory (os error 21)");
    EXPECT_EQ(read_file(dir / "gallery.json.tmp"), example);
}

TEST(GalleryFile, FailedWriteLeavesTheGalleryFileAlone) {
    TempDir dir;
    write_file(dir / "users.db", example);
    // The temporary file of users.db is users.json.tmp; pointing it at a full device makes the
    // write fail.
    fs::create_symlink("/dev/full", dir / "users.json.tmp");
    Gallery g;
    g.path = dir / "users.db";
    const FaceError e = save_error(g);
    EXPECT_EQ(e.display(), "io: No space left on device (os error 28)");
    EXPECT_EQ(read_file(dir / "users.db"), example);
}

}  // namespace
}  // namespace korvo
