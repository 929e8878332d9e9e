// The one translation unit that compiles Beast and Asio (separate compilation keeps every other
// unit that includes them from instantiating the libraries again).
#include <utility>

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
