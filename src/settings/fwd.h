// The classes of the settings area that other headers only name (by pointer, reference or smart
// pointer): include this instead of writing the declarations by hand.
#pragma once

namespace quilm::db {
class Db;
}  // namespace quilm::db

namespace quilm::settings {
struct AppSettings;
struct PetPosition;
}  // namespace quilm::settings

namespace quilm::config {
class ConfigStore;
struct ProviderSection;
}  // namespace quilm::config

namespace quilm::metrics {
class MetricsState;
}  // namespace quilm::metrics
