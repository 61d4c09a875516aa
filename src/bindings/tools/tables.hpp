// The table readers of ostrel._tools (see tables.cpp).
#pragma once

#include "../py.hpp"

namespace ostrel::py {

extern PyMethodDef table_methods[];

}  // namespace ostrel::py
