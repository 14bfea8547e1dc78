// Small 3-D math: the three-float vector.
#pragma once

#include "tarnkellib/misc/asserthandler.h"

namespace tarnkellib {

struct Vector3 {
    float Component[3];

    Vector3(float x, float y, float z) {
        Component[0] = x;
        Component[1] = y;
        Component[2] = z;
    }
    Vector3(const Vector3& other) {
        Component[0] = other.Component[0];
        Component[1] = other.Component[1];
        Component[2] = other.Component[2];
    }
    Vector3& operator=(const Vector3& other) {
        Component[0] = other.Component[0];
        Component[1] = other.Component[1];
        Component[2] = other.Component[2];
        return *this;
    }

    // A bad index is reported and then lands on the last component, so a
    // caller that goes on after the report never reads or writes outside
    // the vector.
    float& operator[](unsigned Row) {
        ASSERT(Row < 3);
        return Component[Row < 3 ? Row : 2];
    }
    const float& operator[](unsigned Row) const {
        ASSERT(Row < 3);
        return Component[Row < 3 ? Row : 2];
    }
};

}  // namespace tarnkellib
