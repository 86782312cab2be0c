// Recovery: the outermost layer around handlers that turns a failure into an answer.
#pragma once

#include <exception>

#include "http_server/engine.h"

namespace http_server {

// A handler that throws is answered with status 500 and no body, and the failure is
// reported on the standard error stream; the server goes on serving.
Middleware Recovery();

// Writes the report of a failed request to stderr: time, request line and error text.
// Request headers are left out, since they carry credentials.
void ReportFailure(std::exception_ptr failure, const HttpRequest& req);

}  // namespace http_server
