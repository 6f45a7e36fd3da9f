#pragma once
// Expected failures travel as values carrying their text; nothing in this library throws across
// its interface. The one result type of the base, under this library's names.
#include "tavlin_base/result.hpp"

namespace tavlin_desktop_core {

using tavlin_base::assign;
using tavlin_base::Error;
using tavlin_base::fail;
using tavlin_base::Result;

}  // namespace tavlin_desktop_core
