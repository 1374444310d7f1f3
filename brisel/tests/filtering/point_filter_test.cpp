/*
 * Checks which points the filter keeps at the edges of its distance, intensity, box, field-of-view
 * and polygon tests, each both plain and inverted. The table-driven tests start every row from a
 * filter that keeps all finite points and then narrow one limit, so a wrong answer points at that
 * limit alone. The field-of-view and polygon helpers are also called directly with the same
 * points, and the whole filter must agree with them.
 */
#include "filtering/point_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "filter_test_support.hpp"

namespace brisel {
namespace {

using tavrine_core::FilterConfig;
using testing::open_filter;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float radians(float degrees) { return degrees * std::numbers::pi_v<float> / 180.0f; }

// The defaults put a point in the sensor's plane with a mid-range intensity, so the field-of-view
// and polygon cases need to give only x and y.
ScanPoint at(float x, float y, float z = 0.0f, float intensity = 0.5f) {
  return ScanPoint{x, y, z, intensity, 0.0f};
}

// Catches a test evaluated on the wrong side of its bound, a root taken or a
// bound not squared, and an inverted test that keeps its own boundary.
TEST(PointFilter, RangeTestsAtTheirBoundaries) {
  struct Case {
    const char* what;
    // A plain function pointer suffices because the lambdas below capture nothing.
    void (*configure)(FilterConfig&);
    ScanPoint point;
    bool passes;
  };
  const auto defaults = [](FilterConfig& f) { f.distance_min = 4.0f; };
  const auto inverted = [](FilterConfig& f) {
    f.distance_min = 1.0f;
    f.distance_max = 2.0f;
    f.distance_invert = true;
  };
  // A bound compared as its square loses its sign: -2 becomes 4, so 1 m (1) is rejected and 3 m
  // (9) lies between 4 and 25.
  const auto negative_lower = [](FilterConfig& f) {
    f.distance_min = -2.0f;
    f.distance_max = 5.0f;
  };
  // Intensities are compared on a 0..1 scale: raw 100 is 100/255, about 0.39 and inside, while raw
  // 200 is about 0.78 and outside.
  const auto intensity = [](FilterConfig& f) {
    f.intensity_min = 0.2f;
    f.intensity_max = 0.5f;
  };
  const auto intensity_inverted = [](FilterConfig& f) {
    f.intensity_min = 0.2f;
    f.intensity_max = 0.5f;
    f.intensity_invert = true;
  };
  // Only x is bounded; y and z keep the infinite limits of the open filter, so y = 3 cannot decide
  // the result.
  const auto box = [](FilterConfig& f) {
    f.box_min.x() = -1.0f;
    f.box_max.x() = 1.0f;
  };
  const auto box_inverted = [](FilterConfig& f) {
    f.box_min.x() = -1.0f;
    f.box_max.x() = 1.0f;
    f.box_invert = true;
  };
  // Bounds belong to the range: a plain test keeps a point exactly on one and an inverted test
  // rejects it. NaN intensity is the exception to inversion, being rejected either way.
  const Case cases[] = {
      {"default distance, 3.9 m", defaults, at(3.9f, 0.0f), false},
      {"default distance, 4.0 m", defaults, at(4.0f, 0.0f), true},
      {"inverted 1..2, 0.5 m", inverted, at(0.5f, 0.0f), true},
      {"inverted 1..2, 3 m", inverted, at(0.0f, 3.0f), true},
      {"inverted 1..2, 1.5 m", inverted, at(0.0f, 0.0f, 1.5f), false},
      {"inverted 1..2, exactly 1 m", inverted, at(1.0f, 0.0f), false},
      {"inverted 1..2, exactly 2 m", inverted, at(2.0f, 0.0f), false},
      {"-2..5 acts as 2..5, 1 m", negative_lower, at(1.0f, 0.0f), false},
      {"-2..5 acts as 2..5, 3 m", negative_lower, at(3.0f, 0.0f), true},
      {"intensity 0.2..0.5, raw 100", intensity, at(5, 0, 0, 100.0f / 255.0f), true},
      {"intensity 0.2..0.5, raw 200", intensity, at(5, 0, 0, 200.0f / 255.0f), false},
      {"intensity inverted, raw 100", intensity_inverted, at(5, 0, 0, 100.0f / 255.0f), false},
      {"intensity inverted, raw 200", intensity_inverted, at(5, 0, 0, 200.0f / 255.0f), true},
      {"intensity NaN", intensity, at(5, 0, 0, kNaN), false},
      {"intensity NaN, inverted", intensity_inverted, at(5, 0, 0, kNaN), false},
      {"box x -1..1, x = 1", box, at(1.0f, 3.0f), true},
      {"box x -1..1, x = 1.01", box, at(1.01f, 3.0f), false},
      {"box inverted, x = 1", box_inverted, at(1.0f, 3.0f), false},
      {"box inverted, x = 1.01", box_inverted, at(1.01f, 3.0f), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FilterConfig filter = open_filter();
    c.configure(filter);
    EXPECT_EQ(point_filter(c.point, filter), c.passes);
  }
}

// Catches a non-finite coordinate slipping through an inverted test (every
// comparison with NaN or an infinite distance is false or open-ended).
TEST(PointFilter, NonFiniteCoordinatesRejectedEvenWhenEveryTestIsInverted) {
  FilterConfig filter = open_filter();
  filter.distance_min = 1.0f;
  filter.distance_max = 2.0f;
  filter.box_min = Eigen::Vector3f::Constant(-1.0f);
  filter.box_max = Eigen::Vector3f::Constant(1.0f);
  filter.intensity_min = 0.2f;
  filter.intensity_max = 0.5f;
  // The bounds stay at -π..π, an almost empty arc, so the inverted test passes nearly every
  // bearing.
  filter.fov_enable = true;
  filter.polygon = std::vector<Eigen::Vector2f>{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  filter.distance_invert = filter.box_invert = filter.intensity_invert = filter.fov_invert =
      filter.polygon_invert = true;
  // This control shows that the finite point passes all five inverted tests: it is about 8.7 m
  // away and outside the box, the intensity range and the polygon. The rejections below can
  // therefore come only from the replaced coordinate.
  EXPECT_TRUE(point_filter(at(5.0f, 5.0f, 5.0f, 0.9f), filter));  // the inverted tests pass it
  for (const float bad : {kInf, -kInf, kNaN}) {
    EXPECT_FALSE(point_filter(at(bad, 5.0f, 5.0f, 0.9f), filter)) << bad;
    EXPECT_FALSE(point_filter(at(5.0f, bad, 5.0f, 0.9f), filter)) << bad;
    EXPECT_FALSE(point_filter(at(5.0f, 5.0f, bad, 0.9f), filter)) << bad;
  }
}

// Catches a bearing measured anticlockwise, an arc that does not wrap past
// ±180°, and the full range treated as a full turn instead of (almost) none.
TEST(PointFilter, HorizontalFieldOfView) {
  const Eigen::Vector2f forward(1.0f, 0.0f);
  struct Case {
    float from_deg, to_deg, x, y;
    bool inside;
  };
  // Bearings grow clockwise from +x, so negative y gives a positive bearing. When from exceeds to,
  // the arc runs through 180°: 150..-150 is the 60° behind the sensor.
  const Case cases[] = {
      {10, 42, 1.0f, -0.5f, true},       // bearing +26.6° (negative y side)
      {10, 42, 1.0f, 0.5f, false},       // bearing -26.6°
      {-30, 30, 1.0f, 0.3f, true},       // centred on the forward axis
      {-30, 30, 1.0f, -0.3f, true},      //
      {-30, 30, 0.0f, 1.0f, false},      // 90° off
      {150, -150, -1.0f, 0.1f, true},    // behind the sensor, across 180°
      {150, -150, -1.0f, -0.1f, true},   //
      {150, -150, 1.0f, 0.0f, false},    // straight ahead
      {150, -150, -0.3f, -1.0f, false},  // bearing about 107°
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.from_deg << ".." << c.to_deg << " at " << c.x << ", " << c.y);
    // The end of the arc is passed before its start, the reverse of the table's order. Both are
    // floats and an arc may wrap, so swapped arguments would compile and quietly test a different
    // arc.
    EXPECT_EQ(in_horizontal_fov(c.x, c.y, forward, radians(c.to_deg), radians(c.from_deg)),
              c.inside);

    FilterConfig filter = open_filter();
    filter.fov_enable = true;
    filter.fov_from = radians(c.from_deg);
    filter.fov_to = radians(c.to_deg);
    EXPECT_EQ(point_filter(at(c.x, c.y), filter), c.inside);
    // Every listed point is finite and clears the other tests, so inverting must flip the answer
    // exactly.
    filter.fov_invert = true;
    EXPECT_EQ(point_filter(at(c.x, c.y), filter), !c.inside);
  }

  // The full range `..` (-π..π) wraps to almost no arc at all.
  FilterConfig full = open_filter();
  full.fov_enable = true;
  int kept = 0;
  for (int k = 0; k < 360; ++k) {
    // The half-degree offset keeps the samples away from ±180°, where both bounds meet; the
    // nearest are 179.5° and 180.5°. One stray hit is still tolerated.
    const float bearing = radians(static_cast<float>(k) + 0.5f);
    kept += point_filter(at(std::cos(bearing), std::sin(bearing)), full) ? 1 : 0;
  }
  EXPECT_LE(kept, 1);
  full.fov_invert = true;
  kept = 0;
  for (int k = 0; k < 360; ++k) {
    const float bearing = radians(static_cast<float>(k) + 0.5f);
    kept += point_filter(at(std::cos(bearing), std::sin(bearing)), full) ? 1 : 0;
  }
  EXPECT_GE(kept, 359);
}

// Catches a wrong winding sign, a right-hand edge that is not inside, and an
// orientation-dependent answer.
TEST(PointFilter, PolygonWinding) {
  // The first vertex is not repeated at the end, so the closing edge is implied. Here it is the
  // left side, from (0, 10) back to (0, 0), which the point (-1, 5) puts to the test.
  const std::vector<Eigen::Vector2f> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const std::vector<Eigen::Vector2f> clockwise{{0, 0}, {0, 10}, {10, 10}, {10, 0}};
  const std::vector<Eigen::Vector2f> triangle{{0, 0}, {10, 0}, {0, 10}};
  struct Case {
    const std::vector<Eigen::Vector2f>* polygon;
    float x, y;
    bool inside;
  };
  // Points on the right edge (10, 5) and the bottom edge (5, 0) count as inside. For the triangle
  // the slanted side is x + y = 10: (2, 5) sums to 7 and is inside, (6, 5) sums to 11 and is
  // outside although its bounding box holds it.
  const Case cases[] = {
      {&square, 5, 5, true},      {&square, 11, 5, false},   {&square, -1, 5, false},
      {&square, 10, 5, true},     {&clockwise, 5, 5, true},  {&clockwise, 11, 5, false},
      {&clockwise, -1, 5, false}, {&clockwise, 10, 5, true}, {&triangle, 2, 5, true},
      {&triangle, 6, 5, false},   {&square, 5, 0, true},     {&square, 5, 10.5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << ", " << c.y);
    EXPECT_EQ(point_in_polygon(*c.polygon, c.x, c.y), c.inside);
    FilterConfig filter = open_filter();
    // Setting a polygon is enough to turn the test on; unlike the field of view, it needs no
    // enable flag here.
    filter.polygon = *c.polygon;
    EXPECT_EQ(point_filter(at(c.x, c.y), filter), c.inside);
    filter.polygon_invert = true;
    EXPECT_EQ(point_filter(at(c.x, c.y), filter), !c.inside);
  }
  // A single vertex encloses nothing, not even the point it lies on.
  const std::vector<Eigen::Vector2f> single{{1, 1}};
  EXPECT_FALSE(point_in_polygon(single, 1, 1));
}

}  // namespace
}  // namespace brisel
