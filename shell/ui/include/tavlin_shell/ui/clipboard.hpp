#pragma once
// The clipboard facility. Main thread only.
#include <string>

#include "tavlin_shell/facility.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_shell::ui {

class Clipboard : public Facility {
 public:
  virtual tavlin_base::Result<void> write_text(const std::string& text) = 0;
};

}  // namespace tavlin_shell::ui
