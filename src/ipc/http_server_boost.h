#pragma once
// Package-private: how this package includes Asio and Beast. Both are compiled once, in
// http_server_asio.cpp, instead of in every translation unit that includes them.
#ifndef BOOST_ASIO_SEPARATE_COMPILATION
#define BOOST_ASIO_SEPARATE_COMPILATION
#endif
#ifndef BOOST_BEAST_SEPARATE_COMPILATION
#define BOOST_BEAST_SEPARATE_COMPILATION
#endif
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
