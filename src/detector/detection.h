#pragma once

#include <array>

namespace korvo {

struct Point {
    float x = 0.0f;
    float y = 0.0f;
};

// Face box in frame pixels: top-left corner and size, not clipped to the frame.
struct BBox {
    float x = 0.0f;
    float y = 0.0f;
    float w = 0.0f;
    float h = 0.0f;
};

// One detected face. Landmarks in the model's order: eye on the image's left, eye on the image's
// right, nose, mouth corner on the image's left, mouth corner on the image's right.
struct Detection {
    BBox bbox;
    std::array<Point, 5> landmarks{};
    float score = 0.0f;
};

}  // namespace korvo
