#pragma once
// The server's side of the configuration capsules: encoding ADDRESS_ASSIGN,
// ROUTE_ADVERTISEMENT and the DNS assignment (the layouts capsule::Parse* decode), and whole
// capsules (type, length, value) around them.

#include <cstdint>
#include <span>
#include <vector>

#include "capsule/capsule.h"

namespace skiffgate::testserver {

// Capsule values. The records are written as they are: nothing is checked, so a test can also
// build values a client must refuse.
std::vector<uint8_t> EncodeAddressAssign(const std::vector<capsule::AssignedPrefix>& entries);
std::vector<uint8_t> EncodeRouteAdvertisement(const std::vector<capsule::RouteRange>& entries);
std::vector<uint8_t> EncodeDNSAssign(const std::vector<capsule::AssignedDNS>& entries);

// Appends one capsule: type varint, length varint, value.
void AppendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value);

}  // namespace skiffgate::testserver
