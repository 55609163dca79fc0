#pragma once
// The file name carried by a Content-Disposition header value.

#include <optional>
#include <string>
#include <string_view>

namespace nuv {

// The value of the filename= parameter (case-insensitive name, surrounding quotes stripped),
// or nothing when the parameter is absent or empty. The name is returned as sent: callers
// apply last_path_component() and their own fallback.
std::optional<std::string> content_disposition_filename(std::string_view header);

}  // namespace nuv
