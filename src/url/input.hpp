#pragma once

#include <string>
#include <string_view>

namespace velmora::url {

std::string_view trim_c0_control_and_space(std::string_view text);

// Text as the URL parser reads it: ASCII tab and newline removed, invalid UTF-8
// replaced by U+FFFD. Borrows `raw` when it is already clean.
class CleanInput {
  public:
    explicit CleanInput(std::string_view raw);
    CleanInput(const CleanInput&) = delete;
    CleanInput& operator=(const CleanInput&) = delete;

    std::string_view view() const { return view_; }

  private:
    std::string storage_;
    std::string_view view_;
};

}  // namespace velmora::url
