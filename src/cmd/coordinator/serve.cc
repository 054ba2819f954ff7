#include "cmd/coordinator/serve.h"

namespace velnor {

core::http::Handler BuildAPIHandler(const core::Config&, core::Logger&) {
  return [](core::http::ResponseWriter& w, core::http::Request&) { w.WriteHeader(404); };
}

Status RunPlain(const Context&, std::string_view, std::string_view, core::http::Handler, core::Logger&) {
  return Fail("http serving is not built");
}

Status RunTLS(const Context&, std::string_view, std::string_view, core::http::Handler, core::Logger&,
              std::string_view, std::string_view, std::string_view) {
  return Fail("http serving is not built");
}

Status RunACME(const Context&, std::string_view, std::string_view, std::string_view, std::vector<std::string>,
               std::string_view, std::string_view, core::http::Handler, core::Logger&, std::string_view) {
  return Fail("http serving is not built");
}

}  // namespace velnor
