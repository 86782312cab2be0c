// Asio's TLS layer, compiled once (the build uses Asio's separate compilation). A library of
// its own rather than with the rest of Asio, so that only what speaks TLS (the CRM client,
// the HTTPS listener) links OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
