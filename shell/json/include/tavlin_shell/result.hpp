#pragma once
// Expected failures travel as values carrying the exact user-facing text, never as exceptions.
// The one result type of the base, under the shell's names.
#include "tavlin_base/result.hpp"

namespace tavlin_shell {

using tavlin_base::assign;
using tavlin_base::Error;
using tavlin_base::fail;
using tavlin_base::Result;

}  // namespace tavlin_shell
