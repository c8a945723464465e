/*
 * Does the quaternion and column-major matrix arithmetic that turns joint frames into world
 * placements. The functions are pure: they work on their arguments and share no state. The inline
 * bodies hold formulas that the fused functions chain without a call in between, while the public
 * functions of the same names just forward to them. The order of terms in a sum is part of the
 * result, since floating-point addition is not associative and poses must repeat bit for bit.
 */
#include "sim/rig/rig_math.h"

#include <cmath>

#include <emmintrin.h>

namespace qz::sim {
namespace {

// The test is written as a negated comparison because NaN > 0 is false, so NaN takes the identity
// branch together with zero length.
Quat normalized_or_identity(const Quat& q) {
    const double len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // Also catches NaN: a degenerate rotation never fails, it becomes identity.
    if (!(len > 0.0)) return Quat{};
    return {q.x / len, q.y / len, q.z / len, q.w / len};
}

// The bodies of the public functions, inlined into the fused ones below so
// that their temporaries stay in registers.
[[gnu::always_inline]] inline Quat quat_mul_of(const Quat& a, const Quat& b) {
    return {
        a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
        a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
        a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
        a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
    };
}

// Expands q v q* into two cross products, which holds only for a unit q; another length would
// scale the added term and distort v.
[[gnu::always_inline]] inline Vec3 rotate_of(const Quat& q, const Vec3& v) {
    const Vec3 u{q.x, q.y, q.z};
    const Vec3 c = cross(u, v);
    return v + (q.w * c + cross(u, c)) * 2.0;
}

// Each candidate equals four times the square of one component (w, x, y, z in that order) minus 1.
// Solving for the largest first avoids dividing by a component near zero.
[[gnu::always_inline]] inline Quat quat_from_mat3_of(const Mat3& r) {
    const auto at = [&](int row, int col) { return r[col * 3 + row]; };
    const double candidates[4] = {
        at(0, 0) + at(1, 1) + at(2, 2),
        at(0, 0) - at(1, 1) - at(2, 2),
        at(1, 1) - at(0, 0) - at(2, 2),
        at(2, 2) - at(0, 0) - at(1, 1),
    };
    int winner = 0;
    for (int i = 1; i < 4; ++i) {
        if (candidates[i] > candidates[winner]) winner = i;
    }
    // The candidates sum to zero, so the winner is at least 0 and s at least 0.5 up to rounding.
    // For a half turn about y, the diagonal is -1, 1, -1, the candidates are -1, -1, 3, -1, and y
    // becomes sqrt(4) * 0.5 = 1.
    const double s = std::sqrt(candidates[winner] + 1.0) * 0.5;
    const double f = 0.25 / s;
    switch (winner) {
        case 0:
            return {(at(2, 1) - at(1, 2)) * f, (at(0, 2) - at(2, 0)) * f,
                    (at(1, 0) - at(0, 1)) * f, s};
        case 1:
            return {s, (at(0, 1) + at(1, 0)) * f, (at(0, 2) + at(2, 0)) * f,
                    (at(2, 1) - at(1, 2)) * f};
        case 2:
            return {(at(0, 1) + at(1, 0)) * f, s, (at(1, 2) + at(2, 1)) * f,
                    (at(0, 2) - at(2, 0)) * f};
        default:
            return {(at(0, 2) + at(2, 0)) * f, (at(1, 2) + at(2, 1)) * f, s,
                    (at(1, 0) - at(0, 1)) * f};
    }
}

// A column of zero length makes the division yield NaN, which runs through to
// normalized_or_identity and ends as the identity rotation; the translation is read directly and
// is not affected.
[[gnu::always_inline]] inline Transform decompose_transform_of(const Mat4& m) {
    Transform out;
    out.translation = {m.at(0, 3), m.at(1, 3), m.at(2, 3)};
    const Vec3 c0{m.at(0, 0), m.at(1, 0), m.at(2, 0)};
    const Vec3 c1{m.at(0, 1), m.at(1, 1), m.at(2, 1)};
    const Vec3 c2{m.at(0, 2), m.at(1, 2), m.at(2, 2)};
    double sx = length(c0);
    const double sy = length(c1);
    const double sz = length(c2);
    // A negative determinant means the matrix mirrors, which no quaternion can express. Flipping
    // one axis leaves a proper rotation. The pose code relies on this, because its root scales y
    // by -0.01.
    if (dot(c0, cross(c1, c2)) < 0.0) sx = -sx;
    const Vec3 r0 = c0 / sx;
    const Vec3 r1 = c1 / sy;
    const Vec3 r2 = c2 / sz;
    const Mat3 rot{r0.x, r0.y, r0.z, r1.x, r1.y, r1.z, r2.x, r2.y, r2.z};
    out.rotation = normalized_or_identity(quat_from_mat3_of(rot));
    return out;
}

// The initialiser is column-major, so each line of four numbers below is a column of the matrix,
// not a row.
[[gnu::always_inline]] inline Mat4 mat4_from_quat_of(const Quat& q) {
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    Mat4 r;
    r.m = {
        1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y), 0.0,
        2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x), 0.0,
        2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y), 0.0,
        0.0, 0.0, 0.0, 1.0,
    };
    return r;
}

[[gnu::always_inline]] inline Mat4 mat4_mul_of(const Mat4& a, const Mat4& b) {
    Mat4 r;
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
            r.at(row, col) = a.at(row, 0) * b.at(0, col) + a.at(row, 1) * b.at(1, col) +
                             a.at(row, 2) * b.at(2, col) + a.at(row, 3) * b.at(3, col);
        }
    }
    return r;
}

}  // namespace

Quat quat_mul(const Quat& a, const Quat& b) { return quat_mul_of(a, b); }

Quat quat_nlerp(const Quat& from, const Quat& to, double m) {
    Quat t = to;
    // q and -q are the same rotation. Without the flip, blending w = 1 with w = -1 at m = 0.5
    // would sum to zero length instead of staying put.
    if (from.x * t.x + from.y * t.y + from.z * t.z + from.w * t.w < 0.0) {
        t = {-t.x, -t.y, -t.z, -t.w};
    }
    const Quat r{from.x + (t.x - from.x) * m, from.y + (t.y - from.y) * m,
                 from.z + (t.z - from.z) * m, from.w + (t.w - from.w) * m};
    return normalized_or_identity(r);
}

Vec3 rotate(const Quat& q, const Vec3& v) { return rotate_of(q, v); }

Quat quat_from_mat3(const Mat3& r) { return quat_from_mat3_of(r); }

Transform decompose_transform(const Mat4& m) { return decompose_transform_of(m); }

Mat4 mat4_from_quat(const Quat& q) { return mat4_from_quat_of(q); }

Mat4 mat4_mul(const Mat4& a, const Mat4& b) { return mat4_mul_of(a, b); }

Mat4 mat4_translate_rotate(const Mat4& m, const Vec3& v, const Quat& q) {
    // Two rows at a time: every element takes the operations of
    // mat4_translate and mat4_mul in their order, so the lanes round alike.
    const Mat4 b = mat4_from_quat_of(q);
    const __m128d vx = _mm_set1_pd(v.x);
    const __m128d vy = _mm_set1_pd(v.y);
    const __m128d vz = _mm_set1_pd(v.z);
    Mat4 r;
    // Two neighbouring doubles of a column are rows 0 and 1, then rows 2 and 3, so each pass fills
    // half of every result column.
    for (int half = 0; half < 4; half += 2) {
        const __m128d a0 = _mm_loadu_pd(&m.m[0 + half]);
        const __m128d a1 = _mm_loadu_pd(&m.m[4 + half]);
        const __m128d a2 = _mm_loadu_pd(&m.m[8 + half]);
        const __m128d a3 = _mm_add_pd(
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(a0, vx), _mm_mul_pd(a1, vy)), _mm_mul_pd(a2, vz)),
            _mm_loadu_pd(&m.m[12 + half]));
        for (int col = 0; col < 4; ++col) {
            const double* bc = &b.m[static_cast<std::size_t>(col) * 4];
            __m128d sum = _mm_add_pd(_mm_mul_pd(a0, _mm_set1_pd(bc[0])), _mm_mul_pd(a1, _mm_set1_pd(bc[1])));
            sum = _mm_add_pd(sum, _mm_mul_pd(a2, _mm_set1_pd(bc[2])));
            // For the rotation columns bc[3] is 0, yet the product stays in the sum: dropping it
            // could change signed zeros or non-finite values against mat4_mul.
            sum = _mm_add_pd(sum, _mm_mul_pd(a3, _mm_set1_pd(bc[3])));
            _mm_storeu_pd(&r.m[static_cast<std::size_t>(col) * 4 + half], sum);
        }
    }
    return r;
}

// The scale of a b is dropped here, so it moves a shape but never resizes it. The turn is applied
// after decomposition, to a rotation that is already unit length.
Transform place_product(const Quat& turn, const Vec3& origin, const Mat4& a, const Mat4& b) {
    const Transform placed = decompose_transform_of(mat4_mul_of(a, b));
    return {origin + rotate_of(turn, placed.translation), quat_mul_of(turn, placed.rotation)};
}

// v is given in the local frame of m and so takes its scale: under a scale of 0.01, a v.x of 50
// moves the origin by 0.5.
Mat4 mat4_translate(const Mat4& m, const Vec3& v) {
    Mat4 r = m;
    for (int row = 0; row < 4; ++row) {
        r.at(row, 3) = m.at(row, 0) * v.x + m.at(row, 1) * v.y + m.at(row, 2) * v.z + m.at(row, 3);
    }
    return r;
}

Mat4 mat4_scale(double sx, double sy, double sz) {
    Mat4 r;
    r.at(0, 0) = sx;
    r.at(1, 1) = sy;
    r.at(2, 2) = sz;
    return r;
}

}  // namespace qz::sim
