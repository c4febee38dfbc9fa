#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvo::test {

// ../shared beside the checkout: real photos, and the models as published. Throws (the test fails
// loudly) when the asked-for file is missing: a test never passes by skipping.
std::filesystem::path shared_path(const std::string& relative);
std::filesystem::path faces_path(const std::string& relative);  // shared_path("faces/" + relative)

// The three models as users run them (the embedder prepared by scripts/prepare-embedder.py), made
// from ../shared/models in the build tree by korvo_prepared_models; throws when they are missing.
std::filesystem::path models_dir();

// The build tree (generated test models live under it) and the source tree.
std::filesystem::path build_dir();
std::filesystem::path source_dir();

// A fresh empty directory under the build tree for one test, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Runs a program (argument vector, no shell) with optional standard input and extra environment
// entries ("NAME=value"); captures standard output and standard error.
struct RunResult {
    int status = -1;  // see exit_status_of
    std::string out;
    std::string err;
};
// A child's end as one number, from its wait status: the exit status (0 to 255), or -N when signal
// N killed it. A shell reports both as 128 + N; a test must tell a death by the signal from an exit
// with that status, since only the death stops a shell loop or make that runs the tool.
int exit_status_of(int wait_status);

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      const std::filesystem::path& cwd = {}, const std::string& stdin_text = {});

}  // namespace korvo::test
