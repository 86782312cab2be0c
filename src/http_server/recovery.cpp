/*
 * Catches what the inner layers throw, reports it on stderr and replaces the answer with a bare
 * 500. Session uses the same report for failures that reach it uncaught.
 */
#include "http_server/recovery.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace http_server {

void ReportFailure(std::exception_ptr failure, const HttpRequest& req) {
  // This text stays when the thrown object is not a std::exception.
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm);
  // The precisions bound the string views, which need not end in a null; version 11 prints as 1.1.
  std::fprintf(stderr, "[Recovery] %s panic recovered:\n%.*s %.*s HTTP/%u.%u\n%s\n", stamp,
               static_cast<int>(req.method_string().size()), req.method_string().data(),
               static_cast<int>(req.target().size()), req.target().data(), req.version() / 10,
               req.version() % 10, what.c_str());
  std::fflush(stderr);
}

Middleware Recovery() {
  return [](Context& ctx, const Next& next) {
    try {
      next();
    } catch (...) {
      ReportFailure(std::current_exception(), ctx.request);
      // Whatever the handler had written is discarded: the answer is a bare 500.
      ctx.response = HttpResponse{};
      ctx.response.result(500);
    }
  };
}

}  // namespace http_server
