#pragma once
// Quaternions and 4x4 matrices of the hit-box rig.
//
// A quaternion is four doubles x, y, z, w multiplied with the Hamilton
// product. A Mat4 is sixteen doubles in column-major order acting on column
// vectors: element (row r, column c) is m[c * 4 + r], a point p becomes M p and
// the translation is the fourth column. Every sum is written out in a fixed
// order so poses are bit-for-bit reproducible.

#include <array>

#include "sim/math/vec3.h"

namespace qz::sim {

struct Quat {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double w = 1.0;
};

constexpr bool operator==(const Quat& a, const Quat& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

struct Mat4 {
    std::array<double, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // identity

    constexpr double at(int row, int col) const { return m[col * 4 + row]; }
    constexpr double& at(int row, int col) { return m[col * 4 + row]; }
};

// A 3x3 matrix in column-major order: element (row r, column c) is m[c * 3 + r].
using Mat3 = std::array<double, 9>;

// a x b (Hamilton product): the rotation b followed by a.
Quat quat_mul(const Quat& a, const Quat& b);

// Normalised linear interpolation from `from` toward `to` by m, through the
// shorter arc (to is negated when the dot product is negative). A result of
// zero (or non-finite) length gives the identity.
Quat quat_nlerp(const Quat& from, const Quat& to, double m);

// v turned by the unit quaternion q.
Vec3 rotate(const Quat& q, const Vec3& v);

// The quaternion of a rotation matrix (not normalised); the largest of the
// w, x, y, z candidates wins, ties to the earlier.
Quat quat_from_mat3(const Mat3& r);

struct Transform {
    Vec3 translation;
    Quat rotation;
};

// Translation and unit rotation of a matrix with scale: the column lengths
// are divided out, the first one negated for a mirroring matrix.
Transform decompose_transform(const Mat4& m);

// R(q); q need not be a unit quaternion.
Mat4 mat4_from_quat(const Quat& q);

// a b.
Mat4 mat4_mul(const Mat4& a, const Mat4& b);

// m T(v): m with its fourth column replaced by m (v, 1).
Mat4 mat4_translate(const Mat4& m, const Vec3& v);

// mat4_mul(mat4_translate(m, v), mat4_from_quat(q)) bit for bit, without the
// two temporaries: a joint's frame from its parent's.
Mat4 mat4_translate_rotate(const Mat4& m, const Vec3& v, const Quat& q);

// The frame of decompose_transform(mat4_mul(a, b)) turned by turn and moved
// to origin: translation origin + rotate(turn, t), rotation quat_mul(turn, r),
// bit for bit. A hit shape's world placement from its joint and attachment.
Transform place_product(const Quat& turn, const Vec3& origin, const Mat4& a, const Mat4& b);

// diag(sx, sy, sz, 1).
Mat4 mat4_scale(double sx, double sy, double sz);

}  // namespace qz::sim
