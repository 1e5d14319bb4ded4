/*
 * Judges the text given as a controller's address in two steps. wellFormedControllerHost looks
 * only at its form, asks nothing of the network and puts the reason for a refusal in `why`.
 * lookUpControllerHost then sends a name to the resolver and tells whether an IPv4 address came
 * back. It waits in short slices, so that give_up or a ROS shutdown can end a slow lookup early.
 */
#include "tessera/ur/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "lookup.h"
#include "tessera/ur/ros_shutdown.h"

namespace
{
// How long one wait for the resolver lasts before give_up and the ROS shutdown are looked at
// again.
constexpr std::chrono::milliseconds GIVE_UP_POLL{ 100 };
constexpr size_t MAX_NAME = 253;
constexpr size_t MAX_LABEL = 63;

const char* const IPV6_REFUSED =
    "an IPv6 address; the robot programs connect back to this host over IPv4, so give the controller's IPv4 address";

bool isIPv4(const std::string& text)
{
  in_addr a;
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool isIPv6(const std::string& text)
{
  std::string bare = text;
  // inet_pton takes no brackets, so "[::1]" is tested as "::1".
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  in6_addr a;
  return inet_pton(AF_INET6, bare.c_str(), &a) == 1;
}

bool onlyDigitsAndDots(const std::string& text)
{
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
}

// Letters, digits and hyphens in labels of 1 to 63 characters that neither
// begin nor end with a hyphen (underscores too, which some local networks
// use), dot-separated, at most 253 characters, a final dot allowed.
bool isHostName(const std::string& text)
{
  std::string name = text;
  if (!name.empty() && name.back() == '.')
    name.pop_back();
  if (name.empty() || name.size() > MAX_NAME)
    return false;
  size_t start = 0;
  // `<=` lets the loop see an empty label at the very end: "a.." loses one dot above, and the
  // other leaves start == size, which is refused. A good last label sets start to size + 1 and
  // ends the loop.
  while (start <= name.size())
  {
    size_t end = name.find('.', start);
    if (end == std::string::npos)
      end = name.size();
    const std::string label = name.substr(start, end - start);
    if (label.empty() || label.size() > MAX_LABEL || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
        return false;
    start = end + 1;
  }
  return true;
}

std::string textOf(const sockaddr* address)
{
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text));
  else if (address->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
  return text;
}
}  // namespace

bool wellFormedControllerHost(const std::string& host, std::string& why)
{
  if (isIPv4(host))
    return true;
  if (isIPv6(host))
  {
    why = IPV6_REFUSED;
    return false;
  }
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos)
  {
    const std::string before = host.substr(0, colon);
    const std::string after = host.substr(colon + 1);
    const bool port = !after.empty() && std::all_of(after.begin(), after.end(),
                                                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (port && (isIPv4(before) || isHostName(before)))
    {
      why = "an address with a port; give the address alone (the node uses the controller's ports 30001 to 30003)";
      return false;
    }
    why = "neither an IPv4 address nor a host name";
    return false;
  }
  if (onlyDigitsAndDots(host))
  {
    why = "not an IPv4 address: that is four numbers from 0 to 255 separated by dots, like 192.168.1.10";
    return false;
  }
  if (!isHostName(host))
  {
    why = "neither an IPv4 address (like 192.168.1.10) nor a host name (letters, digits, '-' and '.')";
    return false;
  }
  return true;
}

HostLookup lookUpControllerHost(const std::string& host, const std::atomic<bool>& give_up, std::string& detail)
{
  // A literal address needs no resolver, so it is answered even when give_up is already set.
  if (isIPv4(host))
    return HostLookup::IPv4;
  if (give_up || rosShuttingDown())
    return HostLookup::GaveUp;

  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  // Both families are asked for, so that a name with IPv6 addresses alone is told apart from one
  // that does not resolve.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  auto lookup = Lookup::start(host, "", hints);
  for (;;)
  {
    int status = 0, error = 0;
    addrinfo* result = nullptr;
    if (lookup->wait(GIVE_UP_POLL, status, error, &result))
    {
      if (status != 0)
      {
        detail = Lookup::reason(status, error);
        return HostLookup::Failed;
      }
      bool ipv4 = false;
      std::vector<std::string> found;
      for (addrinfo* p = result; p != nullptr; p = p->ai_next)
      {
        ipv4 = ipv4 || p->ai_family == AF_INET;
        const std::string text = textOf(p->ai_addr);
        // The resolver may list an address more than once; each text is kept once, in the order
        // received.
        if (std::find(found.begin(), found.end(), text) == found.end())
          found.push_back(text);
      }
      freeaddrinfo(result);
      if (ipv4)
        return HostLookup::IPv4;
      // Only the IPv6-only answer lists its addresses, joined as "fe80::1, fe80::2".
      detail.clear();
      for (const auto& text : found)
        detail += (detail.empty() ? "" : ", ") + text;
      return HostLookup::IPv6Only;
    }
    // Looked at only after a wait without a result, so an answer that has arrived is used even if
    // give_up was raised meanwhile.
    if (give_up || rosShuttingDown())
    {
      lookup->abandon();
      return HostLookup::GaveUp;
    }
  }
}
