/*
 * Checks the quaternion and matrix helpers against each other and against values worked out by
 * hand. Most inputs come from axis_angle, pass through one or two helpers, and are compared within
 * a small tolerance. Exact comparison is kept for results that must not round, such as the
 * identity returned for degenerate input.
 */
#include "sim/rig/rig_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qz::sim {
namespace {

constexpr double kPi = 3.141592653589793;

// Compares component by component, so q and -q count as different although they are the same
// rotation; callers must match signs first.
void expect_quat_near(const Quat& a, const Quat& b, double tol = 1e-12) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
    EXPECT_NEAR(a.w, b.w, tol);
}

// axis must have unit length, or the result is not a unit quaternion.
Quat axis_angle(const Vec3& axis, double angle) {
    const double s = std::sin(angle / 2);
    return {axis.x * s, axis.y * s, axis.z * s, std::cos(angle / 2)};
}

TEST(RigMath, HamiltonProductComposesRotations) {
    const Quat a = axis_angle({0, 1, 0}, kPi / 2);
    const Quat b = axis_angle({1, 0, 0}, kPi / 2);
    const Vec3 v{0, 0, 1};
    const Vec3 composed = rotate(quat_mul(a, b), v);
    const Vec3 stepwise = rotate(a, rotate(b, v));
    EXPECT_NEAR(composed.x, stepwise.x, 1e-12);
    EXPECT_NEAR(composed.y, stepwise.y, 1e-12);
    EXPECT_NEAR(composed.z, stepwise.z, 1e-12);
    // The root turn of the rig: -90 degrees about y after -90 degrees about x.
    expect_quat_near(quat_mul(axis_angle({0, 1, 0}, -kPi / 2), axis_angle({1, 0, 0}, -kPi / 2)),
                     {-0.5, -0.5, -0.5, 0.5});
}

TEST(RigMath, MatrixOfQuaternionMatchesRotate) {
    // A blend of two axes fills x, z and w together, so sign errors in the mixed terms show up.
    // The blend is also normalized, which the matrix form needs.
    const Quat q = quat_nlerp(axis_angle({0, 0, 1}, 0.7), axis_angle({1, 0, 0}, 1.9), 0.3);
    const Mat4 m = mat4_from_quat(q);
    const Vec3 v{0.3, -1.2, 2.5};
    const Vec3 r = rotate(q, v);
    EXPECT_NEAR(m.at(0, 0) * v.x + m.at(0, 1) * v.y + m.at(0, 2) * v.z, r.x, 1e-12);
    EXPECT_NEAR(m.at(1, 0) * v.x + m.at(1, 1) * v.y + m.at(1, 2) * v.z, r.y, 1e-12);
    EXPECT_NEAR(m.at(2, 0) * v.x + m.at(2, 1) * v.y + m.at(2, 2) * v.z, r.z, 1e-12);
}

TEST(RigMath, QuatFromMat3RoundTripsEveryBranch) {
    // Angles that make each of w, x, y, z the largest candidate.
    const Quat cases[] = {
        axis_angle({0, 1, 0}, 0.2),
        axis_angle({1, 0, 0}, 3.0),
        axis_angle({0, 1, 0}, 3.0),
        axis_angle({0, 0, 1}, 3.0),
        {0.5, 0.5, 0.5, 0.5},
    };
    // The last case has a zero matrix diagonal, so all four candidates tie at 0 and any choice
    // must still give the same rotation.
    for (const Quat& q : cases) {
        const Mat4 m = mat4_from_quat(q);
        // Mat3 is column-major, hence the row index runs fastest here.
        const Mat3 r{m.at(0, 0), m.at(1, 0), m.at(2, 0), m.at(0, 1), m.at(1, 1),
                     m.at(2, 1), m.at(0, 2), m.at(1, 2), m.at(2, 2)};
        Quat back = quat_from_mat3(r);
        // The conversion may return either sign of the same rotation, so back is moved to q's side
        // before comparing.
        if (back.w * q.w + back.x * q.x + back.y * q.y + back.z * q.z < 0) {
            back = {-back.x, -back.y, -back.z, -back.w};
        }
        expect_quat_near(back, q);
    }
    // Identity: all four candidates tie at... w (3) wins outright; a rotation
    // of pi about x makes x win with w exactly 0.
    expect_quat_near(quat_from_mat3({1, 0, 0, 0, 1, 0, 0, 0, 1}), {0, 0, 0, 1});
    expect_quat_near(quat_from_mat3({1, 0, 0, 0, -1, 0, 0, 0, -1}), {1, 0, 0, 0});
}

TEST(RigMath, DecomposeRemovesScaleAndMirror) {
    const Quat q = axis_angle({0, 1, 0}, 0.9);
    // The mirror sits on x because decomposition assigns any mirror to that axis; on y or z the
    // recovered rotation would differ from q.
    const Mat4 m = mat4_mul(mat4_translate(Mat4{}, {1, 2, 3}),
                            mat4_mul(mat4_from_quat(q), mat4_scale(-100, 100, 100)));
    const Transform t = decompose_transform(m);
    EXPECT_DOUBLE_EQ(t.translation.x, 1);
    EXPECT_DOUBLE_EQ(t.translation.y, 2);
    EXPECT_DOUBLE_EQ(t.translation.z, 3);
    expect_quat_near(t.rotation, q);
    // A collapsed matrix gives the identity instead of NaN.
    Mat4 zero;
    zero.m.fill(0.0);
    EXPECT_EQ(decompose_transform(zero).rotation, Quat{});
}

TEST(RigMath, NlerpTakesShortArcAndDegeneratesToIdentity) {
    const Quat a = axis_angle({0, 1, 0}, 0.4);
    const Quat b = axis_angle({0, 1, 0}, 0.8);
    const Quat neg_b{-b.x, -b.y, -b.z, -b.w};
    // neg_b is the same rotation as b, so both blends must agree; without the sign flip the first
    // would take the long way round.
    expect_quat_near(quat_nlerp(a, neg_b, 0.5), quat_nlerp(a, b, 0.5));
    expect_quat_near(quat_nlerp(a, b, 0.0), a);
    expect_quat_near(quat_nlerp(a, b, 1.0), b);
    EXPECT_EQ(quat_nlerp({0, 0, 0, 0}, {0, 0, 0, 0}, 0.5), Quat{});
}

TEST(RigMath, TranslateAppliesMatrixToOffset) {
    // A quarter turn about z carries x onto y, so the offset (1, 0, 0) must land at (0, 1, 0);
    // adding it unrotated would leave it on x.
    const Mat4 r = mat4_from_quat(axis_angle({0, 0, 1}, kPi / 2));
    const Mat4 t = mat4_translate(r, {1, 0, 0});
    EXPECT_NEAR(t.at(0, 3), 0, 1e-15);
    EXPECT_NEAR(t.at(1, 3), 1, 1e-15);
    EXPECT_EQ(t.at(3, 3), 1);
}

}  // namespace
}  // namespace qz::sim
