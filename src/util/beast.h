// The one way into Boost.Asio and Boost.Beast for the whole tree.
//
// Boost 1.74's asio/awaitable.hpp, which <boost/asio.hpp> pulls in under g++ in
// C++20 mode, uses std::exchange without including <utility>; including it
// first here keeps every user of Asio compiling.
#ifndef CORVANE_UTIL_BEAST_H_
#define CORVANE_UTIL_BEAST_H_

// clang-format off
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on

namespace corvane {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
}  // namespace corvane

#endif  // CORVANE_UTIL_BEAST_H_
