#pragma once
// The one cubic Bezier segment of the movement and weapon curves: both must
// give the same value bit for bit, so both evaluate it here.

namespace qz::sim {

// The segment from `left_value` (leaving with slope `leave_tangent`) to
// `right_value` (arriving with slope `arrive_tangent`) over `span` time, at
// fraction t of it: control points p1 = left + span x leave / 3 and
// p2 = right - span x arrive / 3, then
// (1-t)^3 p0 + 3 (1-t)^2 t p1 + 3 (1-t) t^2 p2 + t^3 p3 with each power
// formed before it joins its product and every product taken left to right.
inline double bezier_segment(double left_value, double leave_tangent, double right_value, double arrive_tangent,
                             double span, double t) {
    const double p0 = left_value;
    const double p1 = left_value + span * leave_tangent / 3.0;
    const double p2 = right_value - span * arrive_tangent / 3.0;
    const double p3 = right_value;
    const double u = 1.0 - t;
    const double u2 = u * u;
    const double t2 = t * t;
    return u2 * u * p0 + 3.0 * u2 * t * p1 + 3.0 * u * t2 * p2 + t2 * t * p3;
}

}  // namespace qz::sim
