#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvo {

// One field of a log event, written as " name=value" after the message. Control characters in the
// value (and in the message) are written escaped, so that one event is always one line.
struct LogField {
    std::string_view name;
    std::string value;
};

// Installs the process-wide log sink on standard error: filter from SPDLOG_LEVEL ("info" when it
// is unset or unusable), colour unless NO_COLOR holds non-empty UTF-8. Only the first call has an
// effect; logging before it installs the sink with the environment's settings.
void setup_logging();

void log_info(std::string_view message, std::initializer_list<LogField> fields = {});
void log_warn(std::string_view message, std::initializer_list<LogField> fields = {});

// What setup_logging derives from the environment; exposed for the tests.
struct LogSettings {
    bool colour = true;
    // spdlog level number: trace 0 ... critical 5, off 6.
    int level = 2;
};
LogSettings log_settings_from(const char* spdlog_level, const char* no_color);

// One complete log line without its line feed, e.g.
// "2026-12-16T10:00:00.123456Z  INFO korvo_face: removed user=ann".
std::string format_log_line(long long unix_micros, int level, bool colour, std::string_view text);

}  // namespace korvo
