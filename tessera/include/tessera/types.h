#pragma once

// Value types of the controller's packet layouts.

struct double3_t
{
  double x, y, z;
};

// A pose (position, rotation vector) or a twist (linear, angular), six doubles on the wire.
struct cartesian_coord_t
{
  double3_t position;
  double3_t rotation;
};
