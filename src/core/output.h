#pragma once

#include <string_view>

namespace korvo {

// Thrown when standard output's reader has gone away (EPIPE). cli_main ends the run quietly with
// status 0: nobody is left to read what the command would still print.
struct StdoutClosed {};

// Writes line + "\n" to standard output in one go, so every line reaches the reader as soon as it
// is complete, also through a pipe or into a file. Throws StdoutClosed on EPIPE and
// FaceError::Io for any other failure.
void print_line(std::string_view line);

// Writes line + "\n" to standard error, unbuffered: prompts, hints and the error line.
void print_stderr_line(std::string_view line);

// Throws StdoutClosed when standard output is a pipe or socket whose reader has gone away, without
// writing anything: a command that may print nothing for a long time calls it to notice. One
// poll(2) that does not wait; a file, a terminal or /dev/null never counts as gone.
void check_stdout_reader();

// Writes the bytes as they are (no line feed added) to standard output or standard error, with the
// same failure rules as the two functions above.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

}  // namespace korvo
