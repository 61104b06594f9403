#include "facts.h"

namespace kivo {

Result<std::string> read_os_name(const std::string&) { return std::string(unknown_os); }
Result<std::string> home_directory(const char* home) { return std::string(home ? home : ""); }
std::string gitconfig_path(std::string_view home) { return std::string(home) + "/.gitconfig"; }
Result<std::string> read_email(const std::string&) { return std::string(placeholder_email); }
std::string clean_path(std::string_view path) { return std::string(path); }

}  // namespace kivo
