// JSON Schemas (draft-07) of the document kinds, for editors: completion,
// hover texts and unknown keys flagged as they are typed. Made from the same
// record descriptions the decoder reads, so a schema accepts what decoding
// accepts, except that it refuses the unknown keys decoding skips.
#pragma once

#include <string>

#include "diagnostics.hpp"

namespace ostrel::diag {

// The schema of a document of `kind`, as compact JSON text.
std::string json_schema(DocKind kind);

}  // namespace ostrel::diag
