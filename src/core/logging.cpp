/*
 * Sends log events to standard error through one spdlog logger, built lazily and named kTarget.
 * log_info and log_warn go through log_event, which checks the level first, escapes the message
 * and each field, and hands the joined text to the logger. LineFormatter then renders the time,
 * level and text as one line through format_log_line. The level and the colour come from
 * log_settings_from, which reads SPDLOG_LEVEL and NO_COLOR once, when the_logger first runs.
 */
#include "core/logging.h"

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

#include "core/text.h"

namespace korvo {

namespace {

constexpr std::string_view kTarget = "korvo_face";
constexpr int kInfo = spdlog::level::info;

// Matching is exact and case-sensitive; "warning" and "err" are aliases of warn and err.
std::optional<int> level_from_name(std::string_view name) {
    // spdlog's own lookup turns every unknown name into "off", which would silence the tool over a
    // typo; only the names spdlog documents are taken.
    static constexpr std::pair<std::string_view, int> kNames[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
        {"err", spdlog::level::err},     {"critical", spdlog::level::critical},
        {"off", spdlog::level::off},
    };
    for (const auto& [n, level] : kNames) {
        if (n == name) {
            return level;
        }
    }
    return std::nullopt;
}

// SPDLOG_LEVEL syntax: comma-separated directives, each a bare level (for every logger) or
// "logger=level"; a directive for our logger wins over a bare level. Any directive that does not
// parse discards the whole variable.
std::optional<int> level_from_directives(std::string_view text) {
    std::optional<int> global;
    std::optional<int> ours;
    // Each pass takes the text up to the next comma. An empty directive, as after a trailing comma
    // in "info,", fails level_from_name and discards the whole variable.
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view directive = text.substr(0, comma);
        const std::size_t eq = directive.find('=');
        if (eq == std::string_view::npos) {
            // A later bare level overwrites an earlier one: "debug,warn" gives warn.
            global = level_from_name(directive);
            if (!global) {
                return std::nullopt;
            }
        } else {
            const std::string_view logger = directive.substr(0, eq);
            const std::optional<int> level = level_from_name(directive.substr(eq + 1));
            // A directive for another logger must still parse, but its level is ignored.
            if (logger.empty() || !level) {
                return std::nullopt;
            }
            if (logger == kTarget) {
                ours = level;
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    if (ours) {
        return ours;
    }
    // Worked cases: "warn,korvo_face=debug" gives debug, "warn" gives warn, and "other=debug"
    // alone gives info.
    return global ? global : std::optional<int>(kInfo);
}

class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool colour) : colour_(colour) {}

    // The time is taken from the message itself, so the line shows when the event was logged.
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch()).count();
        const std::string line = format_log_line(static_cast<long long>(micros), static_cast<int>(msg.level),
                                                 colour_, std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(line.data(), line.data() + line.size());
        dest.push_back('\n');
    }

    // spdlog may copy the formatter; the copy keeps the same colour setting.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

private:
    bool colour_;
};

std::shared_ptr<spdlog::logger> make_logger() {
    const LogSettings settings = log_settings_from(std::getenv("SPDLOG_LEVEL"), std::getenv("NO_COLOR"));
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>(std::string(kTarget), std::move(sink));
    logger->set_formatter(std::make_unique<LineFormatter>(settings.colour));
    logger->set_level(static_cast<spdlog::level::level_enum>(settings.level));
    return logger;
}

spdlog::logger& the_logger() {
    // This function-local static is built on the first call, and its initialisation is thread-safe
    // by the language's rules. The environment is therefore read once, and later changes to it
    // have no effect.
    static const std::shared_ptr<spdlog::logger> logger = make_logger();
    return *logger;
}

void log_event(spdlog::level::level_enum level, std::string_view message, std::initializer_list<LogField> fields) {
    spdlog::logger& logger = the_logger();
    // The level is checked before the text is built, so a filtered event costs no escaping.
    if (!logger.should_log(level)) {
        return;
    }
    // Values carry outside text (paths, user ids from a hand-edited gallery, system messages): a
    // raw line feed would forge a second event, an escape sequence would reach the terminal.
    std::string text = escape_control_characters(message);
    for (const LogField& field : fields) {
        text.push_back(' ');
        text.append(field.name);
        text.push_back('=');
        text.append(escape_control_characters(field.value));
    }
    logger.log(level, spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace

LogSettings log_settings_from(const char* spdlog_level, const char* no_color) {
    LogSettings settings;
    // Colour goes off only when NO_COLOR is set, non-empty and valid UTF-8; an empty NO_COLOR
    // keeps colour.
    settings.colour = !(no_color != nullptr && no_color[0] != '\0' && is_valid_utf8(no_color));
    settings.level = kInfo;
    // An SPDLOG_LEVEL that is not valid UTF-8 is ignored and leaves the level at info.
    if (spdlog_level != nullptr && is_valid_utf8(spdlog_level)) {
        settings.level = level_from_directives(spdlog_level).value_or(kInfo);
    }
    return settings;
}

std::string format_log_line(long long unix_micros, int level, bool colour, std::string_view text) {
    // Division truncates toward zero, so a negative remainder is moved up one second. For example,
    // -1 µs gives seconds -1 and micros 999999, which prints as 1969-12-31T23:59:59.999999Z.
    long long seconds = unix_micros / 1000000;
    long long micros = unix_micros % 1000000;
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);

    // Any level not matched below, which includes err and critical, prints as red ERROR. INFO and
    // WARN carry a leading space so every level name is five characters wide.
    std::string_view name = "ERROR";
    std::string_view colour_code = "\x1b[31m";
    switch (level) {
        case spdlog::level::trace: name = "TRACE", colour_code = "\x1b[35m"; break;
        case spdlog::level::debug: name = "DEBUG", colour_code = "\x1b[34m"; break;
        case spdlog::level::info: name = " INFO", colour_code = "\x1b[32m"; break;
        case spdlog::level::warn: name = " WARN", colour_code = "\x1b[33m"; break;
        default: break;
    }
    const std::string level_text =
        colour ? fmt::format("{}{}\x1b[0m", colour_code, name) : std::string(name);
    // std::tm counts years from 1900 and months from 0, hence the offsets.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros, level_text, kTarget, text);
}

// Calling the_logger here forces the logger to be built now rather than at the first event.
void setup_logging() { (void)the_logger(); }

void log_info(std::string_view message, std::initializer_list<LogField> fields) {
    log_event(spdlog::level::info, message, fields);
}

void log_warn(std::string_view message, std::initializer_list<LogField> fields) {
    log_event(spdlog::level::warn, message, fields);
}

}  // namespace korvo
