#pragma once
// The clipboard facility. Main thread only.
#include <string>

#include "tavlin_shell/facility.hpp"
#include "tavlin_shell/result.hpp"

namespace tavlin_shell::ui {

class Clipboard : public Facility {
 public:
  virtual Result<void> write_text(const std::string& text) = 0;
};

}  // namespace tavlin_shell::ui
