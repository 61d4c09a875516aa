/*
 * Gives `kVersion` as a fresh string converted to a `Reply`.
 */
#include "ostrel/api.hpp"

namespace ostrel::api {

Reply version() { return std::string(kVersion); }

}  // namespace ostrel::api
