#pragma once

// Deterministic site records shaped like the seeded benchmark table: the same id format, name
// lengths, type and status mix, and a tenth without an update time.

#include <cstddef>
#include <vector>

#include "internal/repository/models.h"
#include "internal/stub/server.gen.h"

namespace quillet::bench {

std::vector<repository::DgsSite> SampleRecords(std::size_t n);

// The API form of SampleRecords(n), as the conversion gives it.
std::vector<stub::Site> SampleSites(std::size_t n);

}  // namespace quillet::bench
