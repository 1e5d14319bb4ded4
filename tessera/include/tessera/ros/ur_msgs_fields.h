#pragma once

// ur_msgs exists with two field sets, and the node builds against either:
// - the one of the bundled package (ur_msgs 1.2): `Analog` is `pin` and
//   `state`; the `SetPayload` request is `payload` (kg);
// - the later one that ROS distributions ship: `Analog` has a `uint8 domain`
//   between `pin` and `state`; the `SetPayload` request is `mass` (kg) and a
//   `geometry_msgs/Vector3 center_of_gravity` (m) instead of `payload`.
// These traits tell which one this build sees, so the code that fills or
// reads those fields is written once, with `if constexpr` on them.

#include <type_traits>
#include <utility>

#include <ur_msgs/Analog.h>
#include <ur_msgs/SetPayload.h>

namespace ur_msgs_fields
{
template <typename Analog, typename = void>
struct HasDomain : std::false_type
{
};
template <typename Analog>
struct HasDomain<Analog, std::void_t<decltype(std::declval<Analog&>().domain)>> : std::true_type
{
};

template <typename Request, typename = void>
struct HasCentreOfGravity : std::false_type
{
};
template <typename Request>
struct HasCentreOfGravity<
    Request, std::void_t<decltype(std::declval<Request&>().center_of_gravity), decltype(std::declval<Request&>().mass)>>
  : std::true_type
{
};

// Whether `ur_msgs/Analog` carries the range or domain of its pin.
constexpr bool kAnalogHasDomain = HasDomain<ur_msgs::Analog>::value;
// Whether a payload request is a mass and a centre of gravity (else `payload` alone).
constexpr bool kPayloadHasCentreOfGravity = HasCentreOfGravity<ur_msgs::SetPayloadRequest>::value;
}  // namespace ur_msgs_fields
