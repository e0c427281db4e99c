// The one way into the TLS part of Boost.Asio and Boost.Beast (OpenSSL), for
// the code that serves HTTPS. Apart from util/beast.h so that the rest of the
// tree does not read OpenSSL's headers.
#ifndef CORVANE_UTIL_BEAST_SSL_H_
#define CORVANE_UTIL_BEAST_SSL_H_

#include "util/beast.h"
// clang-format off
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
// clang-format on

#endif  // CORVANE_UTIL_BEAST_SSL_H_
