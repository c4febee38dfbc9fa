#pragma once

#include <span>
#include <string>
#include <vector>

#include "embedder/embedding.h"
#include "gallery/gallery.h"

namespace korvo {

// A sample stays when its similarity to the mean direction of all samples is at least this.
inline constexpr float CONSISTENCY_MIN_SIMILARITY = 0.5f;

// Exit statuses of an enrolment that is refused.
inline constexpr int ENROLL_NO_SAMPLES_STATUS = 2;
inline constexpr int ENROLL_DUPLICATE_STATUS = 3;

// Unit-length direction of the component-wise sum, as long as the first embedding (at least one).
Embedding mean_embedding(std::span<const Embedding> embeddings);

// The samples that agree with their mean direction, in order, when they are a strict majority;
// otherwise none, after a warning. One sample or none passes unchanged.
std::vector<Embedding> keep_consistent_samples(std::vector<Embedding> samples);

// Stores the samples as the user's templates and saves the gallery; returns 0. Without usable
// samples, or when the face already belongs to another user and force is off, prints why on
// standard error and returns ENROLL_NO_SAMPLES_STATUS or ENROLL_DUPLICATE_STATUS with the gallery
// file untouched. The duplicate check and the save happen under the gallery's lock, on the file as
// it is then (Gallery::update). A failed save is thrown.
int finish_enrollment(Gallery& gallery, const std::string& user, std::vector<Embedding> samples, bool force,
                      float threshold);

}  // namespace korvo
