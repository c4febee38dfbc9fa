#include "commands/list_remove.h"

#include <string>

#include "core/logging.h"
#include "core/output.h"

namespace korvo {

void run_list(const Gallery& gallery) {
    for (const Enrollment& record : gallery.users) {
        std::string line = record.user_id;
        line += '\t';
        line += std::to_string(record.templates.size());
        line += " templates\tenrolled_at=";
        line += std::to_string(record.enrolled_at);
        print_line(line);
    }
}

void run_remove(Gallery& gallery, const std::string& user) {
    if (gallery.remove(user)) {
        gallery.save();
        log_info("removed", {{"user", user}});
    } else {
        log_warn("not enrolled", {{"user", user}});
    }
}

}  // namespace korvo
