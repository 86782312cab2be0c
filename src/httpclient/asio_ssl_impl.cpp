// Asio's TLS layer, compiled once (the build uses Asio's separate compilation). Here rather
// than with the rest of Asio so that only what makes https requests links OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
