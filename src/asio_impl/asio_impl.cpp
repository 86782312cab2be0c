// The one translation unit that compiles Boost.Asio and Boost.Beast; every other file
// sees them header-only with separate compilation, which keeps builds fast.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
