#include "server.h"

namespace kivo {

Result<PageHandler> PageHandler::make(const Template& page, const KivoData& data) {
  StringSink sink;
  if (auto failed = page.render(data, sink)) return *failed;
  return PageHandler(std::move(sink.text));
}

Error serve(std::string_view address, const PageHandler&) {
  return Error{"listen tcp " + std::string(address) + ": not built yet"};
}

}  // namespace kivo
