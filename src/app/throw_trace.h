#pragma once
// Remembers where recent exceptions were thrown, so the unexpected-error report can say where
// an error arose and not only what it was.

#include <string>
#include <typeinfo>
#include <vector>

namespace nuv::app {

// The readable name of a type ("std::out_of_range").
std::string demangle(const char* mangled);

// The call stack at the throw of the exception object at `object` (its most-derived address),
// innermost frame first, one function per line; empty when that throw was not seen.
std::vector<std::string> throw_site(const void* object, const std::type_info& type);

}  // namespace nuv::app
