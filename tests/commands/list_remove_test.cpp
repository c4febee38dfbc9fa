// list and remove end to end through the executable, on real gallery files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace korvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kAnn = R"({"user_id":"ann","templates":[[0.5,-0.25],[1.0]],"enrolled_at":1700000000})";
constexpr const char* kBob = R"({"user_id":"bob","templates":[[0.125]],"enrolled_at":1700000001})";
constexpr const char* kAnnAgain = R"({"user_id":"ann","templates":[],"enrolled_at":7})";

std::string gallery_of(const std::vector<std::string>& records) {
    std::string text = R"({"users":[)";
    for (std::size_t i = 0; i < records.size(); ++i) {
        text += (i == 0 ? "" : ",") + records[i];
    }
    return text + "]}";
}

// A folder where the account nobody (uid and gid 65534) can run the tool on a gallery of its own:
// the checkout, with the build, the ONNX Runtime library and the tests' folders, may lie where
// only root may look (under /root, say), so the binary and the library are copied into a folder
// under the system's temporary folder, beside `work`, the gallery's folder, which nobody owns.
// Making it needs root, as in CI.
class NobodysFolder {
public:
    NobodysFolder() {
        std::string name = (fs::temp_directory_path() / "korvo-nobody-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
        fs::permissions(path_, fs::perms(0755));
        fs::copy_file(KORVO_BINARY, path_ / "korvo-face");
        fs::copy_file(KORVO_ORT_LIBRARY, path_ / "libonnxruntime.so.1");
        fs::create_directory(work());
        if (::chown(work().c_str(), 65534, 65534) != 0) throw std::runtime_error("chown failed: not root?");
    }
    ~NobodysFolder() { fs::remove_all(path_); }
    NobodysFolder(const NobodysFolder&) = delete;
    NobodysFolder& operator=(const NobodysFolder&) = delete;

    fs::path work() const { return path_ / "work"; }
    // The command line that runs the copied tool as nobody, and the environment it needs.
    std::vector<std::string> launcher() const {
        return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", (path_ / "korvo-face").string()};
    }
    std::string library_path() const { return "LD_LIBRARY_PATH=" + path_.string(); }

private:
    fs::path path_;
};

class ListRemove : public ::testing::Test {
protected:
    // `launcher`: the command line that runs the tool, the tool itself last.
    test::RunResult run(std::vector<std::string> args, std::vector<std::string> env = {},
                        const std::vector<std::string>& launcher = {KORVO_BINARY}) {
        args.insert(args.begin(), {"--gallery", gallery_.string()});
        args.insert(args.begin(), launcher.begin(), launcher.end());
        env.insert(env.begin(), {"NO_COLOR=1", "SPDLOG_LEVEL=info"});
        return test::run_program(args, env, dir_.path());
    }
    test::RunResult run_as_nobody(const NobodysFolder& folder, std::vector<std::string> args) {
        return run(std::move(args), {folder.library_path()}, folder.launcher());
    }

    // The gallery's folder and file given to nobody, for runs as nobody.
    void move_gallery_to(const NobodysFolder& folder) {
        const std::string text = gallery_text();
        gallery_ = folder.work() / "gallery.json";
        lock_ = folder.work() / "gallery.json.lock";
        write_gallery(text);
        ASSERT_EQ(::chown(gallery_.c_str(), 65534, 65534), 0);
    }

    void write_gallery(const std::string& text) { test::write_file(gallery_, text); }
    std::string gallery_text() { return test::read_file(gallery_); }

    test::TempDir dir_;
    fs::path gallery_ = dir_ / "gallery.json";
    fs::path temporary_ = dir_ / "gallery.json.tmp";
    fs::path lock_ = dir_ / "gallery.json.lock";
};

// Standard error with the leading UTC time stamp of each line ("2026-12-16T10:00:00.123456Z")
// replaced by "<T>"; a line that does not start with one is left as it is.
std::string with_stamps_masked(const std::string& err) {
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    std::istringstream in(err);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        bool stamped = line.size() >= kShape.size();
        for (std::size_t i = 0; stamped && i < kShape.size(); ++i) {
            const char c = line[i];
            stamped = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
        }
        out += (stamped ? "<T>" + line.substr(kShape.size()) : line) + "\n";
    }
    return out;
}

TEST_F(ListRemove, ListPrintsOneLinePerRecordInOrder) {
    write_gallery(gallery_of({kAnn, R"({"user_id":"tab\there","templates":[[]],"enrolled_at":0})", kBob, kAnnAgain,
                              R"({"user_id":"line\nfeed \u00e9","templates":[[1.0],[2.0],[3.0]],"enrolled_at":18446744073709551615})"}));
    const test::RunResult r = run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "ann\t2 templates\tenrolled_at=1700000000\n"
              "tab\there\t1 templates\tenrolled_at=0\n"
              "bob\t1 templates\tenrolled_at=1700000001\n"
              "ann\t0 templates\tenrolled_at=7\n"
              "line\nfeed \u00e9\t3 templates\tenrolled_at=18446744073709551615\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(ListRemove, ListOfAnEmptyOrMissingGalleryPrintsNothing) {
    const test::RunResult missing = run({"list"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "");
    EXPECT_FALSE(fs::exists(gallery_));

    write_gallery(R"({"users":[]})");
    const test::RunResult empty = run({"list"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
}

// The gallery is loaded first for every command, so a damaged file stops each of them before
// anything else happens (no model is looked for: this checkout has none in its working directory).
TEST_F(ListRemove, DamagedGalleryStopsEveryCommand) {
    write_gallery(R"({"users":[)");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"remove", "ann"}, {"inspect", "x.png"}, {"compare", "a.png", "b.png"},
             {"enroll", "--user", "ann", "--image", "a.png"}, {"identify"}}) {
        const test::RunResult r = run(args);
        EXPECT_EQ(r.status, 1) << args.front();
        EXPECT_EQ(r.out, "") << args.front();
        EXPECT_THAT(r.err, StartsWith("error: json: ")) << args.front();
        EXPECT_THAT(r.err, Not(HasSubstr("models loaded"))) << args.front();
    }
    EXPECT_EQ(gallery_text(), R"({"users":[)");
}

TEST_F(ListRemove, RemoveDeletesEveryRecordOfTheUserInOneSave) {
    write_gallery(gallery_of({kAnn, kBob, kAnnAgain}));
    const test::RunResult r = run({"remove", "ann"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(with_stamps_masked(r.err), "<T>  INFO korvo_face: removed user=ann\n");
    EXPECT_EQ(gallery_text(), gallery_of({kBob}));

    const test::RunResult last = run({"remove", "bob"});
    EXPECT_EQ(last.status, 0);
    EXPECT_EQ(gallery_text(), R"({"users":[]})");
}

TEST_F(ListRemove, RemoveMatchesTheUserIdByteForByte) {
    write_gallery(gallery_of({kAnn}));
    for (const std::string user : {"Ann", "ann ", "an", ""}) {
        const test::RunResult r = run({"remove", user});
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.err, HasSubstr("WARN korvo_face: not enrolled user=" + user + "\n"));
    }
    EXPECT_EQ(gallery_text(), gallery_of({kAnn}));
}

// A user id from a hand-edited file can hold any character; remove takes it, and its log line
// stays one line with nothing raw for the terminal.
TEST_F(ListRemove, RemoveTakesAnyIdAndLogsItEscapedOnOneLine) {
    const struct {
        std::string stored;  // the id as a JSON string in the file; empty: nobody is enrolled
        std::string user;
        std::string expected;  // the whole standard error, time stamps masked
    } cases[] = {
        {R"(eve\n2026-01-01T00:00:00.000000Z  INFO korvo_face: removed user=obama)",
         "eve\n2026-01-01T00:00:00.000000Z  INFO korvo_face: removed user=obama",
         "<T>  INFO korvo_face: removed user=eve\\n2026-01-01T00:00:00.000000Z  INFO korvo_face: removed user=obama\n"},
        {R"(tab\there\u001b[31m\u00e9)", "tab\there\x1b[31m\u00e9",
         "<T>  INFO korvo_face: removed user=tab\\there\\u{1b}[31m\u00e9\n"},
        {"", "zed\r\x7f", "<T>  WARN korvo_face: not enrolled user=zed\\r\\u{7f}\n"},
    };
    for (const auto& c : cases) {
        write_gallery(c.stored.empty() ? gallery_of({})
                                       : gallery_of({R"({"user_id":")" + c.stored + R"(","templates":[[1.0]],"enrolled_at":1})"}));
        const test::RunResult r = run({"remove", c.user});
        EXPECT_EQ(r.status, 0) << c.expected;
        EXPECT_EQ(with_stamps_masked(r.err), c.expected);
        EXPECT_EQ(gallery_text(), gallery_of({})) << c.expected;
    }
}

TEST_F(ListRemove, RemoveOfSomeoneNotEnrolledWritesNothing) {
    const test::RunResult missing = run({"remove", "carol"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(with_stamps_masked(missing.err), "<T>  WARN korvo_face: not enrolled user=carol\n");
    EXPECT_FALSE(fs::exists(gallery_));
    EXPECT_FALSE(fs::exists(temporary_));
    EXPECT_FALSE(fs::exists(lock_));

    write_gallery(gallery_of({kAnn}));
    fs::permissions(gallery_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const test::RunResult present = run({"remove", "carol"});
    EXPECT_EQ(present.status, 0);
    EXPECT_EQ(gallery_text(), gallery_of({kAnn}));
    EXPECT_FALSE(fs::exists(temporary_));
    EXPECT_FALSE(fs::exists(lock_));
    // Untouched, so not even rewritten with the saver's permission bits.
    EXPECT_EQ(fs::status(gallery_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Nor is anything looked for in a folder that is not there.
    gallery_ = dir_ / "missing/gallery.json";
    const test::RunResult no_folder = run({"remove", "carol"});
    EXPECT_EQ(no_folder.status, 0);
    EXPECT_EQ(with_stamps_masked(no_folder.err), "<T>  WARN korvo_face: not enrolled user=carol\n");
}

// Through a symbolic link, remove changes the file the link names and the link stays; the lock goes
// beside that file, where a run given the real path takes it too, and nothing else is written.
TEST_F(ListRemove, RemoveThroughASymbolicLinkChangesTheFileItNames) {
    // Over 256 bytes as an absolute path, whatever the folder of the test.
    const std::string deep = "real/" + std::string(90, 'd') + "/" + std::string(90, 'e') + "/" + std::string(90, 'f');
    const struct {
        const char* name;
        std::string folder;  // of the file the link names, under the case's folder
        bool absolute;       // the link holds the file's absolute path, else its path from the link's folder
    } cases[] = {
        {"relative target", "real", false},
        // Longer than a first guess at a link's size: a target read cut short names another file.
        {"long absolute target", deep, true},
    };
    for (const auto& c : cases) {
        const test::TempDir d;
        fs::create_directory(d / "work");
        fs::create_directories(d / c.folder);
        const fs::path target = d / c.folder / "gallery.json";
        test::write_file(target, gallery_of({kAnn, kBob}));
        gallery_ = d / "work/gallery.json";
        fs::create_symlink(c.absolute ? target : ".." / fs::path(c.folder) / "gallery.json", gallery_);
        const test::RunResult r = run({"remove", "ann"});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(with_stamps_masked(r.err), "<T>  INFO korvo_face: removed user=ann\n") << c.name;
        EXPECT_TRUE(fs::is_symlink(gallery_)) << c.name;
        EXPECT_EQ(test::read_file(target), gallery_of({kBob})) << c.name;
        std::set<fs::path> written;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(d.path())) {
            if (entry.is_symlink() || !entry.is_directory()) written.insert(entry.path());
        }
        EXPECT_EQ(written, (std::set<fs::path>{gallery_, target, d / c.folder / "gallery.json.lock"})) << c.name;
    }
}

// Whether a process waits for an flock lock on the file with this inode number (a "->" line of
// /proc/locks, "1: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF").
bool someone_waits_for_lock_on(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string file = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("-> FLOCK") != std::string::npos && line.find(file) != std::string::npos) return true;
    }
    return false;
}

// A link is switched to another gallery (as a deployment switches a `current` link) while the run
// waits for the lock of the file the link named at first: the run then works on the file the link
// names once the lock is held, and the other file keeps its users.
TEST_F(ListRemove, ALinkSwitchedWhileTheRunWaitsForTheLockChangesOnlyTheFileItNamesThen) {
    const struct {
        const char* name;
        const char* link;     // the link, in the test's folder, switched from a/ to b/
        const char* target;   // what it names, "{}" standing for a or b
        const char* gallery;  // the gallery path given to the run
    } cases[] = {
        {"the gallery link", "current.json", "{}/gallery.json", "current.json"},
        {"a folder link on the way", "current", "{}", "current/gallery.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        const auto target_in = [&](const char* folder) {
            std::string t = c.target;
            return t.replace(t.find("{}"), 2, folder);
        };
        fs::create_directory(dir / "a");
        fs::create_directory(dir / "b");
        test::write_file(dir / "a/gallery.json", gallery_of({kAnn, kBob}));
        test::write_file(dir / "b/gallery.json", gallery_of({kBob}));
        fs::create_symlink(target_in("a"), dir / c.link);

        const int lock = ::open((dir / "a/gallery.json.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        struct stat st {};
        ASSERT_EQ(::fstat(lock, &st), 0);
        gallery_ = dir / c.gallery;
        auto removal = std::async(std::launch::async, [&] { return run({"remove", "bob"}); });
        // Bounded: a run that never comes to wait fails the test instead of hanging it.
        bool waits = false;
        for (int i = 0; i < 3000 && !waits; ++i) {
            if (removal.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
            waits = someone_waits_for_lock_on(st.st_ino);
        }
        EXPECT_TRUE(waits);
        fs::create_symlink(target_in("b"), dir / "switched");
        fs::rename(dir / "switched", dir / c.link);
        ::close(lock);

        const test::RunResult r = removal.get();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(with_stamps_masked(r.err), "<T>  INFO korvo_face: removed user=bob\n");
        EXPECT_EQ(test::read_file(dir / "a/gallery.json"), gallery_of({kAnn, kBob}));
        EXPECT_EQ(test::read_file(dir / "b/gallery.json"), R"({"users":[]})");
        EXPECT_TRUE(fs::is_symlink(dir / c.link));
    }
}

// Runs the tool on the gallery with standard output and error to /dev/null and the termination
// signals at their default actions; sends `signal` after `delay` and returns how the run ended.
int run_signalled_after(const fs::path& gallery, const std::vector<std::string>& args, int signal,
                        std::chrono::microseconds delay) {
    std::vector<std::string> argv{KORVO_BINARY, "--gallery", gallery.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigemptyset(&none);
    for (const int s : {SIGINT, SIGTERM}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) throw std::runtime_error("spawn failed");
    std::this_thread::sleep_for(delay);
    ::kill(pid, signal);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return test::exit_status_of(status);
}

// SIGINT or SIGTERM at any moment of a removal from a large gallery (about 9 MB, so that reading
// and saving take a while): the gallery is the old one or the new one, never a temporary file
// beside it; the run ends by the signal unless it had finished, and when the gallery is still the
// old one it always ended by the signal.
TEST_F(ListRemove, ASignalAtAnyMomentLeavesTheOldOrTheNewGalleryAndNoTemporaryFile) {
    std::vector<std::string> records;
    std::string template_text = "[";
    for (int i = 0; i < 512; ++i) template_text += (i == 0 ? "0.0" : ",-0.012345679") + std::to_string(i % 10);
    template_text += "]";
    for (int i = 0; i < 1500; ++i) {
        records.push_back(R"({"user_id":"u)" + std::to_string(i) + R"(","templates":[)" + template_text +
                          R"(],"enrolled_at":1})");
    }
    const std::string old_text = gallery_of(records);

    // The moments are spread over the length of a whole run, and a little past it.
    write_gallery(old_text);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"remove", "u0"}).status, 0);
    const auto length = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const std::string new_text = gallery_text();
    ASSERT_TRUE(new_text.starts_with(R"({"users":[{"user_id":"u1",)"));

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int64_t> moment(0, length.count() * 5 / 4);
    for (int time = 0; time < 40; ++time) {
        write_gallery(old_text);
        fs::remove(temporary_);
        const int signal = time % 2 == 0 ? SIGINT : SIGTERM;
        const std::chrono::microseconds delay(moment(random));
        const int status = run_signalled_after(gallery_, {"remove", "u0"}, signal, delay);
        SCOPED_TRACE("run " + std::to_string(time) + ", signal " + std::to_string(signal) + " after " +
                     std::to_string(delay.count()) + " us, status " + std::to_string(status));
        EXPECT_FALSE(fs::exists(temporary_));
        const std::string text = gallery_text();
        const bool old_one = text == old_text, new_one = text == new_text;  // compared, never printed
        EXPECT_TRUE(old_one || new_one);
        EXPECT_TRUE(status == -signal || (status == 0 && new_one));
    }
}

// Root saved the gallery once, then gave it back to its owner, who saves it next: root's lock file
// stays and must not lock the owner out, whatever root's file-creation mask; a lock file that an
// older build left unreadable to others is repaired by root's run. A lock file the owner cannot
// open is named in the error.
TEST_F(ListRemove, ALockFileMadeByAnotherAccountDoesNotLockTheOwnerOut) {
    const auto with_mask = [](const char* mask) {
        return std::vector<std::string>{"sh", "-c", std::string("umask ") + mask + "; exec \"$0\" \"$@\"",
                                        KORVO_BINARY};
    };
    const struct {
        const char* name;
        bool old_lock_file;  // root's 0600 lock file, as older builds made it, is there from the start
        std::vector<std::string> roots_run;  // none: root does not run before the owner
        std::string owners_error;            // empty: the owner's removal succeeds
    } cases[] = {
        {"umask 022", false, with_mask("022"), ""},
        {"umask 077", false, with_mask("077"), ""},
        {"umask 027", false, with_mask("027"), ""},
        {"older lock file, repaired by root's run", true, with_mask("077"), ""},
        {"older lock file, no run of root's",
         true,
         {},
         "error: io: lock file {lock}: Permission denied (os error 13)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NobodysFolder nobody;
        gallery_ = dir_ / "gallery.json";
        write_gallery(gallery_of({kAnn, kBob}));
        move_gallery_to(nobody);
        if (c.old_lock_file) {
            test::write_file(lock_, "");
            fs::permissions(lock_, fs::perms(0600));
        }
        if (!c.roots_run.empty()) {
            ASSERT_EQ(run({"remove", "ann"}, {}, c.roots_run).status, 0);
            ASSERT_EQ(::chown(gallery_.c_str(), 65534, 65534), 0);
        }
        struct stat st {};
        ASSERT_EQ(::stat(lock_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        const test::RunResult r = run_as_nobody(nobody, {"remove", "bob"});
        if (c.owners_error.empty()) {
            EXPECT_EQ(st.st_mode & 0444, 0444u);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(gallery_text(), R"({"users":[]})");
        } else {
            std::string error = c.owners_error;
            error.replace(error.find("{lock}"), 6, lock_.string());
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, error);
            EXPECT_EQ(gallery_text(), gallery_of({kAnn, kBob}));
        }
    }
}

// A folder that may be written and searched but not read: the rename needs no more, so the save
// goes on without the folder's sync, and says why.
TEST_F(ListRemove, RemoveInAFolderThatCannotBeRead) {
    const NobodysFolder nobody;
    write_gallery(gallery_of({kAnn, kBob}));
    move_gallery_to(nobody);
    fs::permissions(nobody.work(), fs::perms(0300));
    const test::RunResult r = run_as_nobody(nobody, {"remove", "ann"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(with_stamps_masked(r.err), "<T>  WARN korvo_face: gallery directory not synced path=" +
                                             nobody.work().string() +
                                             " error=Permission denied (os error 13)\n"
                                             "<T>  INFO korvo_face: removed user=ann\n");
    fs::permissions(nobody.work(), fs::perms(0700));
    EXPECT_EQ(gallery_text(), gallery_of({kBob}));
}

TEST_F(ListRemove, SavedGalleryHasMode0600) {
    write_gallery(gallery_of({kAnn, kBob}));
    fs::permissions(gallery_, fs::perms::all);
    ASSERT_EQ(run({"remove", "ann"}).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(gallery_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The save fails where it makes its temporary file, or where it writes it; either way the gallery
// stays as it was and no copy of the templates is left beside it.
TEST_F(ListRemove, FailedSaveKeepsTheFileAndReportsTheError) {
    // Long enough that the text left after the removal passes a file-size limit of one block.
    const std::string long_record = R"({"user_id":")" + std::string(3000, 'x') + R"(","templates":[],"enrolled_at":3})";
    const struct {
        const char* name;
        bool directory_at_temporary;
        std::vector<std::string> launcher;
        const char* error;
    } cases[] = {
        // A read-only directory would do for an ordinary user, but the tests also run as root, whom
        // permission bits do not stop; a directory where the temporary file goes stops everybody.
        {"temporary file cannot be made", true, {KORVO_BINARY}, "(os error 21)\n"},  // EISDIR
        // With the limit's signal at its default action (which kills) and ignored: the tool ignores
        // it itself, so that the write fails as on a full disk.
        {"write past the file-size limit",
         false,
         {"sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\"", KORVO_BINARY},
         "error: io: File too large (os error 27)\n"},
        {"write past the file-size limit, its signal ignored",
         false,
         {"sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", KORVO_BINARY},
         "error: io: File too large (os error 27)\n"},
    };
    for (const auto& c : cases) {
        write_gallery(gallery_of({kAnn, kBob, long_record}));
        fs::remove_all(temporary_);
        if (c.directory_at_temporary) fs::create_directory(temporary_);
        const test::RunResult r = run({"remove", "ann"}, {}, c.launcher);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_THAT(r.err, StartsWith("error: io: ")) << c.name;
        EXPECT_THAT(r.err, HasSubstr(c.error)) << c.name;
        EXPECT_THAT(r.err, Not(HasSubstr("removed"))) << c.name;
        EXPECT_EQ(gallery_text(), gallery_of({kAnn, kBob, long_record})) << c.name;
        EXPECT_FALSE(fs::is_regular_file(temporary_)) << c.name;
    }
}

TEST_F(ListRemove, LogFilterAndColourFromTheEnvironment) {
    const struct {
        std::vector<std::string> env;
        std::string user;  // "ann" is enrolled (INFO "removed"), "zed" is not (WARN "not enrolled")
        std::string expected;  // the whole standard error, time stamps masked
    } cases[] = {
        {{"SPDLOG_LEVEL=warn"}, "ann", ""},
        {{"SPDLOG_LEVEL=warn"}, "zed", "<T>  WARN korvo_face: not enrolled user=zed\n"},
        {{"SPDLOG_LEVEL=korvo_face=warn"}, "ann", ""},
        {{"SPDLOG_LEVEL=off"}, "zed", ""},
        {{"SPDLOG_LEVEL=no-such-level"}, "ann", "<T>  INFO korvo_face: removed user=ann\n"},
        {{"SPDLOG_LEVEL="}, "ann", "<T>  INFO korvo_face: removed user=ann\n"},
        {{"SPDLOG_LEVEL=debug"}, "ann", "<T>  INFO korvo_face: removed user=ann\n"},
        // Colour codes also into a pipe, unless NO_COLOR holds text.
        {{"NO_COLOR="}, "zed", "<T> \x1b[33m WARN\x1b[0m korvo_face: not enrolled user=zed\n"},
        {{"NO_COLOR=\xff"}, "ann", "<T> \x1b[32m INFO\x1b[0m korvo_face: removed user=ann\n"},
        {{"NO_COLOR=1"}, "zed", "<T>  WARN korvo_face: not enrolled user=zed\n"},
    };
    for (const auto& c : cases) {
        write_gallery(gallery_of({kAnn}));
        const test::RunResult r = run({"remove", c.user}, c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(with_stamps_masked(r.err), c.expected) << c.env.front();
    }
}

}  // namespace
}  // namespace korvo
