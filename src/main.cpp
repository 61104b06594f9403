// kivo: a start page served on a local port.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "facts.h"
#include "flags.h"
#include "page.h"
#include "server.h"

int main(int argc, char** argv) {
  using namespace kivo;
  const std::string_view program = argc > 0 ? argv[0] : "kivo";

  // 1. The option.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const FlagsOutcome flags = parse_flags(args);
  if (flags.action == FlagsOutcome::Action::help) {
    write_err(usage_text(program));
    return 0;
  }
  if (flags.action == FlagsOutcome::Action::fail) {
    write_err(flags.message + "\n" + usage_text(program));
    return 2;
  }
  const std::int64_t port = flags.settings.port;

  // 2. The page template.
  auto page = prepare_template("kivo", kivoTemplate);
  if (!page) {
    panic_line(page.error().text, "preparing the page");
    return 2;
  }

  // 3. The operating-system name.
  auto user_os = read_os_name(std::string(os_release_path));
  if (!user_os) {
    const bool missing = user_os.error().code == ENOENT;
    panic_line(user_os.error().text, "reading the operating-system name",
               missing ? "kivo needs /etc/os-release: the page shows the OS name from its first line"
                       : "");
    return 2;
  }

  // 4. The home directory and the e-mail address.
  auto home = home_directory(std::getenv("HOME"));
  if (!home) {
    panic_line(home.error().text, "finding the home directory");
    return 2;
  }
  auto user_email = read_email(gitconfig_path(home.value()));
  if (!user_email) {
    const bool missing = user_email.error().code == ENOENT;
    // Not --global: git writes that to ~/.config/git/config when it exists and ~/.gitconfig
    // does not, and kivo would stop here again.
    panic_line(user_email.error().text, "reading the e-mail address",
               missing ? "set one with: git config --file ~/.gitconfig user.email you@example.com" : "");
    return 2;
  }

  // 5. The page, rendered with the two values.
  auto rendered = render_page(page.value(), KivoData{user_os.value(), user_email.value()});
  if (!rendered) {
    panic_line(rendered.error().text, "rendering the page");
    return 2;
  }

  // 6. Where the page can be reached.
  write_out("Web server is available at http://0.0.0.0:" + std::to_string(port) + "\n");
  write_out("Press Ctrl+C to stop\n");

  // 7. Serve; this returns only when serving fails.
  const Error ended = serve(":" + std::to_string(port), rendered.value());

  // 8. The end of serving.
  log_line(ended.text);
  return 1;
}
