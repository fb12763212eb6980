/*
 * Holds the one counter from which Ider draws its ids.
 */
#include "internal/utils/ider.h"

namespace vellicor::utils {

namespace {
std::atomic<uint32_t> id{0};
}  // namespace

uint32_t Ider() { return NextId(id); }

}  // namespace vellicor::utils
