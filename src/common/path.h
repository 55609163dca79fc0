#pragma once
// Path rules shared by every command.

#include <optional>
#include <string>
#include <string_view>

namespace nuv {

// "~" and "~/..." become $HOME and $HOME/...; anything else (including "~user") is unchanged.
std::string expand_home(const std::string& path);

// `name` inside `folder`; `name` alone when `folder` is empty, and as it stands when absolute.
std::string join_path(const std::string& folder, const std::string& name);

// What follows the last '/' (the whole text when there is none); empty when that is "." or
// "..", since neither names a file inside a folder. Callers fall back on their own name then.
std::string last_path_component(std::string_view path);

// A name from the service or an archive, made relative and free of empty, "." and ".." parts,
// so that it stays inside the folder it is placed in. Nothing when the name is absolute, empty,
// or would lead outside that folder ("a/../b" is "b"; "../b" and "a/../../b" are nothing).
std::optional<std::string> normalise_relative_path(std::string_view name);

// A name from the service with every control character (below 0x20, and 0x7f) replaced by
// "_", so that it can neither steer the terminal nor put odd bytes into the disk's names.
std::string without_control_characters(std::string_view name);

}  // namespace nuv
