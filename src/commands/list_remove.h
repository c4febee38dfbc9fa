#pragma once

#include <string>

#include "gallery/gallery.h"

namespace korvo {

// Prints one line per record: "<user_id>\t<N> templates\tenrolled_at=<T>", the user id raw.
void run_list(const Gallery& gallery);

// Deletes every record of the user and saves, through Gallery::update; logs "removed", or warns
// "not enrolled" and leaves the file untouched. Throws the FaceError of Gallery::update.
void run_remove(Gallery& gallery, const std::string& user);

}  // namespace korvo
