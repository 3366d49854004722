#pragma once

// Package-internal: one maker per kind of destination, gathered by MakeDestinations.

#include "alerts/destination.hpp"

#include <memory>

namespace alerts {

std::unique_ptr<Destination> makeMail(const Settings& settings);
std::unique_ptr<Destination> makeWebhook(const Settings& settings);
std::unique_ptr<Destination> makeCommand(const Settings& settings);

}  // namespace alerts
