#pragma once

#include <atomic>
#include <chrono>
#include <string>

// What a controller address may be: an IPv4 address in dotted-decimal form,
// or a host name that resolves to one. The robot programs connect back to an
// IPv4 address of this host, so IPv6 is refused.

// Whether `host` has the form of an IPv4 address or of a host name; false
// with the reason, in words for the user, otherwise ("999.1.1.1", "a b",
// "10.0.0.2:30001", "::1").
bool wellFormedControllerHost(const std::string& host, std::string& why);

enum class HostLookup
{
  IPv4,      // an IPv4 literal, or a name with at least one IPv4 address
  IPv6Only,  // the name resolves, but to IPv6 addresses only
  Failed,    // the name does not resolve (now); `detail` says why
  GaveUp,    // `give_up` became true, or ROS shut down, first
};

// Resolves a well-formed `host`, for as long as the system's resolver takes
// but never longer than it takes `give_up` to become true or ROS to shut
// down. `detail`: the resolver's reason for Failed, the addresses found for
// IPv6Only.
HostLookup lookUpControllerHost(const std::string& host, const std::atomic<bool>& give_up, std::string& detail);
