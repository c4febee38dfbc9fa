#include "commands/list_remove.h"

#include <algorithm>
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
    // Someone missing from the gallery as loaded needs no lock: nothing beside the gallery is
    // written or created. Otherwise the removal applies to the file as it is now, where another run
    // may have removed the user already.
    const bool listed = std::ranges::any_of(gallery.users, [&](const Enrollment& rec) { return rec.user_id == user; });
    if (listed && gallery.update([&](Gallery& current) { return current.remove(user); })) {
        log_info("removed", {{"user", user}});
    } else {
        log_warn("not enrolled", {{"user", user}});
    }
}

}  // namespace korvo
